// A first page on the API: the line's state, and the module's ID on request. Values from the
// module and the server are set as text, never as HTML.
'use strict';

async function api(path, options) {
  const response = await fetch(path, Object.assign({ credentials: 'same-origin' }, options));
  const body = await response.json();
  if (!response.ok)
    throw new Error(body.error || response.statusText);
  return body;
}

async function showState() {
  const el = document.getElementById('line-state');
  try {
    const state = await api('/api/state');
    el.textContent = state.open ? state.port + ': open' : 'no port open';
    el.className = state.open ? 'open' : 'closed';
  } catch (e) {
    el.textContent = e.message;
    el.className = 'error';
  }
}

document.getElementById('read-id').addEventListener('click', async () => {
  const out = document.getElementById('id-value');
  try {
    const values = await api('/api/values?name=id');
    out.textContent = String(values.id);
  } catch (e) {
    out.textContent = e.message;
  }
});

showState();
