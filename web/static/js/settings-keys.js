// The server's key table as the settings form reads it (the `schema` of GET /api/settings: kind,
// default and bounds of every key). The form's limits come from it, so no bound is written twice.
// Pure: node's tests load it as it is.

export function keyTable(schema) {
  return new Map((Array.isArray(schema) ? schema : []).map((k) => [k.key, k]));
}

// What a number field sends when it is empty, zero or not a number: 0 where the key
// allows 0, else the key's default (clearing "文件名最大长度" sends 210, "重试次数" 0 sends 0).
export function numberFallback(entry) {
  if (!entry) return 0;
  return Number(entry.min) > 0 ? entry.default : 0;
}
