// pixiv's web origin, for the links that open a work or an author on pixiv itself.
export const ORIGIN = 'https://www.pixiv.net';
