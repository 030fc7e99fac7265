// The adapter's documents drawn as the road seen from above. Plain script: it
// is served by the adapter itself and must work with no network beyond it.
(function () {
  'use strict';

  const STATE_WORDS = { '-1': 'unsupported messages', '0': 'offline', '1': 'busy', '2': 'working' };
  const CLASS_COLOURS = { A: '#2ca02c', B: '#1f6fd1', C: '#f07d00', E: '#c81e1e', N: '#7f7f7f' };
  const CLASS_WIDTHS = { A: 0.8, B: 1.8, C: 2.3, E: 2.55, N: 0.6 };
  const CLASS_NAMES = { A: 'below 2.5 m', B: 'below 5 m', C: 'below 10 m', E: '10 m and more', N: 'no length' };
  // Frames older than this no longer count for the rate; the last frame turns red after STALE_MS.
  const RATE_WINDOW_MS = 2000;
  const STALE_MS = 1000;
  const TRAIL_MS = 4000;
  // A track that jumps further than this between frames is a new vehicle with an old number.
  const TRAIL_JUMP_M = 15;
  const RECONNECT_MS = [1000, 2000, 4000, 5000];

  const body = document.body;
  const canvas = document.getElementById('road');
  const ctx = canvas.getContext('2d');
  const el = (id) => document.getElementById(id);

  const model = {
    stateCode: null,
    sensorId: '',
    stateTime: '',
    objects: [],
    cycleId: null,
    lastFrameAt: null, // performance.now() of the last OBJECTS document
    frames: [],        // {stamp, at} of recent frames with new cycle numbers
    trails: new Map(), // obj_id -> [{x, y, at}]
  };
  const view = { scale: 5, originX: 40, originY: 0, userMoved: false, fitted: false };
  let socket = null;
  let reconnectIndex = 0;
  let drawPending = false;

  // ---- Documents

  function handleDocument(text) {
    let doc;
    try {
      doc = JSON.parse(text);
    } catch (e) {
      addResult('error', '', 'Unreadable document: ' + String(text).slice(0, 80));
      return;
    }
    if (doc === null || typeof doc !== 'object') return;
    if (typeof doc.error === 'string') {
      addResult('error', '', doc.error);
      return;
    }
    switch (doc.name) {
      case 'WEB_VIEW': showCommands(doc.commands); break;
      case 'STATE': takeState(doc); break;
      case 'OBJECTS': takeFrame(doc); break;
      default:
        if (Array.isArray(doc.data) && doc.data[0] && typeof doc.data[0].result === 'boolean') {
          addResult('result', doc.name, doc.data[0].result ? 'confirmed' : 'refused or not answered', doc.data[0].result);
          if (doc.data[0].sensor_id) setSensor(doc.data[0].sensor_id);
        }
    }
  }

  function takeState(doc) {
    model.stateCode = Number(doc.state_code);
    model.stateTime = doc.state_time || '';
    if (doc.sensor_id) setSensor(doc.sensor_id);
    const words = STATE_WORDS[String(model.stateCode)] || ('state ' + model.stateCode);
    el('state').textContent = words;
    el('status-state').title = 'Radar state ' + model.stateCode + (model.stateTime ? ' since ' + model.stateTime : '');
    el('status-state').className = 'item ' + (model.stateCode === 2 ? 'good' : 'bad');
    body.dataset.state = words;
    body.dataset.stateCode = String(model.stateCode);
  }

  function setSensor(id) {
    model.sensorId = id;
    el('sensor').textContent = id;
    body.dataset.sensorId = id;
  }

  function takeFrame(doc) {
    const now = performance.now();
    const rows = Array.isArray(doc.rows_data) ? doc.rows_data : [];
    model.objects = rows.filter((r) => r && typeof r === 'object').map((r) => ({
      id: r.obj_id,
      cls: typeof r.obj_class === 'string' ? r.obj_class : 'N',
      length: num(r.obj_length),
      x: num(r.point_x),
      y: num(r.point_y),
      speedKmh: num(r.obj_speed),
      speedMps: num(r.obj_speed_mps),
      heading: num(r.heading),
    }));
    if (rows.length && rows[0].sensor_id) setSensor(rows[0].sensor_id);
    model.lastFrameAt = now;
    // A command's answer repeats the last cycle; only new cycles count as frames.
    const cycle = Number(doc.cycle_id);
    if (cycle !== model.cycleId) {
      const stamp = Date.parse(doc.frame_time);
      model.frames.push({ stamp: Number.isFinite(stamp) ? stamp : NaN, at: now });
      while (model.frames.length > 2 && now - model.frames[0].at > RATE_WINDOW_MS) model.frames.shift();
    }
    model.cycleId = cycle;
    updateTrails(now);
    // Until the user zooms or pans, the view grows to keep every vehicle in sight.
    if (!view.userMoved && model.objects.length && (!view.fitted || someOutOfView())) {
      fit();
      view.fitted = true;
    }
    body.dataset.objectCount = String(model.objects.length);
    body.dataset.cycleId = String(model.cycleId);
    el('object-count').textContent = String(model.objects.length);
    updateTable();
    updateClock();
    requestDraw();
  }

  function num(value) {
    return typeof value === 'number' && Number.isFinite(value) ? value : NaN;
  }

  function updateTrails(now) {
    const seen = new Set();
    for (const o of model.objects) {
      if (!Number.isFinite(o.x) || !Number.isFinite(o.y)) continue;
      seen.add(o.id);
      let trail = model.trails.get(o.id);
      const last = trail && trail[trail.length - 1];
      if (!trail || Math.hypot(last.x - o.x, last.y - o.y) > TRAIL_JUMP_M) {
        trail = [];
        model.trails.set(o.id, trail);
      }
      trail.push({ x: o.x, y: o.y, at: now });
    }
    for (const [id, trail] of model.trails) {
      while (trail.length && now - trail[0].at > TRAIL_MS) trail.shift();
      if (!trail.length || (!seen.has(id) && now - trail[trail.length - 1].at > TRAIL_MS)) model.trails.delete(id);
    }
  }

  // Frames per second from the frames' own time stamps, as the radar made them.
  function framesPerSecond(now) {
    const f = model.frames;
    if (f.length < 2 || now - f[f.length - 1].at > 3 * STALE_MS) return 0;
    let forward = true;
    for (let i = 0; i < f.length; i++) {
      if (!Number.isFinite(f[i].stamp) || (i > 0 && f[i].stamp <= f[i - 1].stamp)) forward = false;
    }
    const span = forward ? f[f.length - 1].stamp - f[0].stamp : f[f.length - 1].at - f[0].at;
    return span > 0 ? ((f.length - 1) * 1000) / span : 0;
  }

  function updateClock() {
    const now = performance.now();
    const fps = framesPerSecond(now);
    el('fps').textContent = fps > 0 ? fps.toFixed(1) : '–';
    body.dataset.fps = fps.toFixed(1);
    const item = el('status-frame-age');
    if (model.lastFrameAt === null) {
      body.dataset.frameAgeMs = '';
      body.dataset.framesStale = 'true';
      item.className = 'item stale';
      return;
    }
    const age = now - model.lastFrameAt;
    const stale = age > STALE_MS;
    el('frame-age').textContent = age < 1000 ? Math.round(age) + ' ms ago' : (age / 1000).toFixed(1) + ' s ago';
    item.className = 'item' + (stale ? ' stale' : '');
    body.dataset.frameAgeMs = String(Math.round(age));
    body.dataset.framesStale = String(stale);
  }

  // ---- Table

  function updateTable() {
    const rows = model.objects.slice().sort((a, b) => a.id - b.id);
    const tbody = el('objects').tBodies[0];
    const fragment = document.createDocumentFragment();
    for (const o of rows) {
      const tr = document.createElement('tr');
      tr.dataset.id = String(o.id);
      const cells = [o.id, o.cls, fixed(o.length, 1), fixed(o.x, 2), fixed(o.y, 2), fixed(o.speedKmh, 1), fixed(o.heading, 0)];
      cells.forEach((value, i) => {
        const td = document.createElement('td');
        if (i === 1) {
          const s = document.createElement('span');
          s.className = 'swatch';
          s.style.background = colourOf(o.cls);
          td.appendChild(s);
        }
        td.appendChild(document.createTextNode(String(value)));
        tr.appendChild(td);
      });
      fragment.appendChild(tr);
    }
    tbody.replaceChildren(fragment);
  }

  function fixed(value, digits) {
    return Number.isFinite(value) ? value.toFixed(digits) : '–';
  }

  function colourOf(cls) {
    return CLASS_COLOURS[cls] || CLASS_COLOURS.N;
  }

  // ---- Drawing

  function requestDraw() {
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(() => {
      drawPending = false;
      draw();
    });
  }

  function resizeCanvas() {
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    return ratio;
  }

  const toScreenX = (x) => view.originX + x * view.scale;
  const toScreenY = (y) => view.originY - y * view.scale;

  function draw() {
    const ratio = resizeCanvas();
    const width = canvas.width / ratio;
    const height = canvas.height / ratio;
    if (!view.originY) view.originY = height / 2;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);
    ctx.fillStyle = '#f8f9fa';
    ctx.fillRect(0, 0, width, height);
    drawRoad(width);
    drawRings(width, height);
    drawRadar();
    const now = performance.now();
    let drawn = 0;
    for (const [, trail] of model.trails) drawTrail(trail, now);
    for (const o of model.objects) {
      if (drawObject(o)) drawn++;
    }
    body.dataset.drawnObjects = String(drawn);
    body.dataset.viewScale = view.scale.toFixed(3);
  }

  function laneSettings() {
    const width = parseFloat(el('lane-width').value);
    const lanes = parseInt(el('lanes').value, 10);
    return { width: Number.isFinite(width) && width > 0 ? width : 3.5, lanes: Number.isFinite(lanes) && lanes >= 0 ? Math.min(lanes, 8) : 2 };
  }

  function drawRoad(width) {
    const lane = laneSettings();
    if (!lane.lanes) return;
    const half = lane.width * lane.lanes;
    const x0 = Math.max(0, toScreenX(0));
    ctx.fillStyle = '#dfe2e6';
    ctx.fillRect(x0, toScreenY(half), width - x0, 2 * half * view.scale);
    ctx.lineWidth = 1.5;
    for (let k = -lane.lanes; k <= lane.lanes; k++) {
      const y = toScreenY(k * lane.width);
      const edge = Math.abs(k) === lane.lanes;
      ctx.strokeStyle = edge ? '#8d959e' : k === 0 ? '#6b737c' : '#a4abb3';
      ctx.setLineDash(edge || k === 0 ? [] : [10, 8]);
      ctx.beginPath();
      ctx.moveTo(x0, y);
      ctx.lineTo(width, y);
      ctx.stroke();
    }
    ctx.setLineDash([]);
  }

  // Ring spacing of a round number of metres, some 80 to 200 pixels apart.
  function ringStep() {
    const steps = [1, 2, 5, 10, 20, 25, 50, 100, 200, 500, 1000];
    for (const s of steps) if (s * view.scale >= 80) return s;
    return steps[steps.length - 1];
  }

  function drawRings(width, height) {
    const step = ringStep();
    const cx = toScreenX(0);
    const cy = toScreenY(0);
    const farthest = Math.max(Math.hypot(cx, cy), Math.hypot(width - cx, cy), Math.hypot(cx, height - cy),
      Math.hypot(width - cx, height - cy)) / view.scale;
    ctx.strokeStyle = 'rgba(60, 70, 80, 0.28)';
    ctx.fillStyle = '#47505a';
    ctx.lineWidth = 1;
    ctx.font = '12px system-ui, sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    // Distances below the road, where no vehicle's label is.
    const lane = laneSettings();
    const labelY = Math.min(height - 16, Math.max(2, toScreenY(-lane.width * lane.lanes) + 3));
    for (let r = step; r <= farthest && r / step < 400; r += step) {
      ctx.beginPath();
      ctx.arc(cx, cy, r * view.scale, 0, 2 * Math.PI);
      ctx.stroke();
      const lx = toScreenX(r);
      if (lx > 0 && lx < width) ctx.fillText(r + ' m', lx, labelY);
    }
    // The x axis: the radar's line of sight.
    ctx.strokeStyle = 'rgba(60, 70, 80, 0.35)';
    ctx.beginPath();
    ctx.moveTo(cx, cy);
    ctx.lineTo(width, cy);
    ctx.stroke();
  }

  function drawRadar() {
    const x = toScreenX(0);
    const y = toScreenY(0);
    ctx.fillStyle = '#15191d';
    ctx.beginPath();
    ctx.moveTo(x + 11, y);
    ctx.lineTo(x - 7, y - 8);
    ctx.lineTo(x - 7, y + 8);
    ctx.closePath();
    ctx.fill();
    ctx.font = '12px system-ui, sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    ctx.fillText('radar', x, y + 11);
  }

  function drawTrail(trail, now) {
    for (const p of trail) {
      const alpha = Math.max(0, 1 - (now - p.at) / TRAIL_MS) * 0.45;
      if (alpha <= 0.01) continue;
      ctx.fillStyle = 'rgba(70, 80, 90, ' + alpha.toFixed(3) + ')';
      ctx.beginPath();
      ctx.arc(toScreenX(p.x), toScreenY(p.y), 2, 0, 2 * Math.PI);
      ctx.fill();
    }
  }

  function drawObject(o) {
    if (!Number.isFinite(o.x) || !Number.isFinite(o.y)) return false;
    const sx = toScreenX(o.x);
    const sy = toScreenY(o.y);
    const heading = Number.isFinite(o.heading) ? (o.heading * Math.PI) / 180 : 0;
    const length = Math.max((Number.isFinite(o.length) ? o.length : 0) * view.scale, 4);
    const width = Math.max((CLASS_WIDTHS[o.cls] || 1) * view.scale, 3);
    const colour = colourOf(o.cls);
    ctx.save();
    ctx.translate(sx, sy);
    ctx.rotate(-heading); // screen y runs down, the road's y up
    ctx.fillStyle = colour;
    ctx.strokeStyle = '#15191d';
    ctx.lineWidth = 1;
    ctx.fillRect(-length / 2, -width / 2, length, width);
    ctx.strokeRect(-length / 2, -width / 2, length, width);
    // Where it will be in one second, at least a short arrow for anything that moves.
    const speed = Math.abs(Number.isFinite(o.speedMps) ? o.speedMps : 0);
    if (speed > 0.3) {
      const arrow = Math.max(speed * view.scale, length / 2 + 10);
      ctx.strokeStyle = colour;
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.moveTo(length / 2, 0);
      ctx.lineTo(arrow, 0);
      ctx.stroke();
      ctx.fillStyle = colour;
      ctx.beginPath();
      ctx.moveTo(arrow + 7, 0);
      ctx.lineTo(arrow - 2, -5);
      ctx.lineTo(arrow - 2, 5);
      ctx.closePath();
      ctx.fill();
    }
    ctx.restore();
    ctx.font = '12px system-ui, sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'bottom';
    const label = '#' + o.id + '  ' + (Number.isFinite(o.speedKmh) ? Math.round(o.speedKmh) + ' km/h' : '');
    const ly = sy - Math.max(length, width) / 2 - 4;
    ctx.lineWidth = 3;
    ctx.strokeStyle = 'rgba(248, 249, 250, 0.9)';
    ctx.strokeText(label, sx, ly);
    ctx.fillStyle = '#15191d';
    ctx.fillText(label, sx, ly);
    return true;
  }

  // ---- Zoom and pan

  function fit() {
    const ratio = window.devicePixelRatio || 1;
    resizeCanvas();
    const width = canvas.width / ratio;
    const height = canvas.height / ratio;
    const lane = laneSettings();
    let maxX = 60;
    let maxY = Math.max(lane.width * lane.lanes, 5);
    for (const o of model.objects) {
      if (Number.isFinite(o.x)) maxX = Math.max(maxX, o.x + (o.length || 0));
      if (Number.isFinite(o.y)) maxY = Math.max(maxY, Math.abs(o.y) + 3);
    }
    const minX = -8;
    maxX *= 1.1;
    view.scale = Math.max(0.05, Math.min((width - 20) / (maxX - minX), (height - 40) / (2 * maxY)));
    view.originX = 10 - minX * view.scale;
    view.originY = height / 2;
    requestDraw();
  }

  function someOutOfView() {
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    return model.objects.some((o) => {
      const x = toScreenX(o.x);
      const y = toScreenY(o.y);
      return x < 0 || x > width - 10 || y < 10 || y > height - 10;
    });
  }

  function zoomAt(factor, sx, sy) {
    const scale = Math.min(400, Math.max(0.05, view.scale * factor));
    const wx = (sx - view.originX) / view.scale;
    const wy = (view.originY - sy) / view.scale;
    view.scale = scale;
    view.originX = sx - wx * scale;
    view.originY = sy + wy * scale;
    view.userMoved = true;
    requestDraw();
  }

  const pointers = new Map();
  let pinch = null;

  function localPoint(e) {
    const r = canvas.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  }

  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    const p = localPoint(e);
    zoomAt(Math.exp(-e.deltaY * (e.deltaMode === 1 ? 0.05 : 0.0015)), p.x, p.y);
  }, { passive: false });

  canvas.addEventListener('pointerdown', (e) => {
    canvas.setPointerCapture(e.pointerId);
    pointers.set(e.pointerId, localPoint(e));
    canvas.classList.add('dragging');
    pinch = null;
  });

  canvas.addEventListener('pointermove', (e) => {
    if (!pointers.has(e.pointerId)) return;
    const previous = pointers.get(e.pointerId);
    const current = localPoint(e);
    pointers.set(e.pointerId, current);
    if (pointers.size === 1) {
      view.originX += current.x - previous.x;
      view.originY += current.y - previous.y;
      view.userMoved = true;
      requestDraw();
      return;
    }
    const [a, b] = Array.from(pointers.values());
    const distance = Math.hypot(a.x - b.x, a.y - b.y);
    const middle = { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
    if (pinch && pinch.distance > 0) {
      view.originX += middle.x - pinch.middle.x;
      view.originY += middle.y - pinch.middle.y;
      zoomAt(distance / pinch.distance, middle.x, middle.y);
    }
    pinch = { distance, middle };
  });

  function endPointer(e) {
    pointers.delete(e.pointerId);
    pinch = null;
    if (!pointers.size) canvas.classList.remove('dragging');
  }
  canvas.addEventListener('pointerup', endPointer);
  canvas.addEventListener('pointercancel', endPointer);
  canvas.addEventListener('dblclick', () => {
    view.userMoved = false;
    fit();
  });
  el('fit').addEventListener('click', () => {
    view.userMoved = false;
    fit();
  });
  window.addEventListener('keydown', (e) => {
    if (e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement) return;
    const r = canvas.getBoundingClientRect();
    if (e.key === '+' || e.key === '=') zoomAt(1.25, r.width / 2, r.height / 2);
    else if (e.key === '-') zoomAt(0.8, r.width / 2, r.height / 2);
    else if (e.key === '0') {
      view.userMoved = false;
      fit();
    }
  });
  window.addEventListener('resize', requestDraw);
  el('lane-width').addEventListener('input', requestDraw);
  el('lanes').addEventListener('input', requestDraw);

  // ---- Commands

  function showCommands(commands) {
    body.dataset.commands = String(commands);
    const allowed = commands === 'allowed';
    el('commands').hidden = !allowed;
    el('commands-note').textContent = allowed ? ''
      : commands === 'off' ? 'Commands are off on this adapter (web_view.allow_commands).'
      : 'Commands are not allowed from this address (udp_sender.allowed_clients).';
  }

  function send(name, parameters) {
    if (!socket || socket.readyState !== WebSocket.OPEN) {
      addResult('error', name, 'Not connected; nothing was sent.');
      return;
    }
    socket.send(JSON.stringify({ name: name, count: 1, data: [parameters] }));
    const text = Object.keys(parameters).map((k) => k + '=' + parameters[k]).join(' ');
    addResult('sent', name, text);
  }

  document.querySelectorAll('#commands form').forEach((form) => {
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const parameters = {};
      for (const input of form.querySelectorAll('input, select')) {
        const type = input.dataset.type || 'number';
        if (type === 'bool') parameters[input.name] = input.type === 'checkbox' ? input.checked : input.value === 'true';
        else if (type === 'int') parameters[input.name] = Math.trunc(Number(input.value));
        else parameters[input.name] = Number(input.value);
      }
      send(form.dataset.command, parameters);
    });
  });

  // A restart loses unsaved settings: the button asks once more instead of a dialog.
  function confirmingButton(button, action) {
    const label = button.textContent;
    let timer = null;
    button.addEventListener('click', () => {
      if (!button.classList.contains('confirm')) {
        button.classList.add('confirm');
        button.textContent = label + ': click again';
        timer = setTimeout(() => {
          button.classList.remove('confirm');
          button.textContent = label;
        }, 4000);
        return;
      }
      clearTimeout(timer);
      button.classList.remove('confirm');
      button.textContent = label;
      action();
    });
  }
  confirmingButton(el('save-flash'), () => send('RESTART_RADAR', { save_to_flash: true }));
  confirmingButton(el('restart'), () => send('RESTART_RADAR', { save_to_flash: false }));

  function addResult(kind, name, text, result) {
    const li = document.createElement('li');
    li.dataset.kind = kind;
    if (name) li.dataset.name = name;
    if (typeof result === 'boolean') li.dataset.result = String(result);
    const time = new Date().toLocaleTimeString([], { hour12: false });
    const arrow = kind === 'sent' ? '→ ' : '← ';
    li.textContent = time + ' ' + arrow + (name ? name + ' ' : '') + text;
    const list = el('results');
    list.insertBefore(li, list.firstChild);
    while (list.children.length > 50) list.removeChild(list.lastChild);
  }

  // ---- Connection

  function setConnection(state, text) {
    body.dataset.connection = state;
    el('connection').textContent = text;
    el('status-connection').className = 'item ' + (state === 'open' ? 'good' : 'bad');
  }

  function connect() {
    setConnection('connecting', 'connecting…');
    const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws';
    const ws = new WebSocket(url);
    socket = ws;
    ws.onopen = () => {
      reconnectIndex = 0;
      model.frames = [];
      setConnection('open', 'connected');
    };
    ws.onmessage = (e) => {
      if (typeof e.data === 'string') handleDocument(e.data);
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      const delay = RECONNECT_MS[Math.min(reconnectIndex, RECONNECT_MS.length - 1)];
      reconnectIndex++;
      setConnection('closed', 'disconnected; again in ' + Math.round(delay / 1000) + ' s');
      setTimeout(connect, delay);
    };
  }

  el('legend').replaceChildren(...Object.keys(CLASS_COLOURS).map((cls) => {
    const span = document.createElement('span');
    span.title = CLASS_NAMES[cls];
    const swatch = document.createElement('span');
    swatch.className = 'swatch';
    swatch.style.background = CLASS_COLOURS[cls];
    span.append(swatch, cls + ' ' + CLASS_NAMES[cls]);
    return span;
  }));
  setInterval(updateClock, 200);
  requestDraw();
  connect();
})();
