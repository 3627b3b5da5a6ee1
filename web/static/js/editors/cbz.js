// The two comic-archive switches of the download dialog, the subscription editor and the settings
// view. Keeping only the archive means something only while packing is on, so the second switch
// is disabled until the first is ticked (its own value is kept, and sent, either way).
export const CBZ_LABEL = '漫画打包为 CBZ';
export const CBZ_ONLY_LABEL = '仅保留 CBZ（不保留散页）';
export const CBZ_TITLE = '多页作品另存为带 ComicInfo.xml 的 .cbz，供漫画阅读器与漫画服务器使用';

export function bindCbzSwitches(pack, only) {
  if (!pack || !only) return;
  const sync = () => {
    only.disabled = !pack.checked;
  };
  pack.addEventListener('change', sync);
  sync();
}
