// Entry module of the front end. The full interface is built on top of this shell.
const health = document.getElementById('health');

async function showHealth() {
  try {
    const reply = await fetch('/api/health').then((r) => r.json());
    health.textContent = reply.ok ? `服务运行中 · 版本 ${reply.version}` : '服务异常';
  } catch {
    health.textContent = '无法连接服务';
  }
}

showHealth();
