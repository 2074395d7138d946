// The sysop's watch in a browser: one live terminal per running node, fed
// by mchurch-watch over a WebSocket, with the sysop's function keys as
// buttons and from the keyboard.
(() => {
  'use strict';
  const token = new URLSearchParams(location.search).get('token') || '';
  const nodesBox = document.getElementById('nodes');
  const statusText = document.getElementById('status');
  const emptyText = document.getElementById('empty');
  const cards = new Map(); // node number -> { box, term, title, where }

  // The PC's sixteen colours, as a VGA shows them.
  const theme = {
    background: '#000000', foreground: '#aaaaaa', cursor: '#aaaaaa',
    black: '#000000', red: '#aa0000', green: '#00aa00', yellow: '#aa5500',
    blue: '#0000aa', magenta: '#aa00aa', cyan: '#00aaaa', white: '#aaaaaa',
    brightBlack: '#555555', brightRed: '#ff5555', brightGreen: '#55ff55',
    brightYellow: '#ffff55', brightBlue: '#5555ff', brightMagenta: '#ff55ff',
    brightCyan: '#55ffff', brightWhite: '#ffffff',
  };
  const sysopKeys = [
    ['F1', 'Help line', 1], ['F2', 'Chat', 2], ['F7', '+2 min', 7],
    ['F8', '-2 min', 8], ['F10', 'Kick off', 10],
  ];

  let socket = null;
  const send = (text) => {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
  };

  function makeCard(node) {
    const box = document.createElement('section');
    box.className = 'node';
    box.dataset.node = String(node);
    const heading = document.createElement('h2');
    const title = document.createElement('span');
    title.className = 'title';
    const where = document.createElement('span');
    where.className = 'where';
    heading.append(title, where);
    const screen = document.createElement('div');
    screen.className = 'screen';
    const keys = document.createElement('div');
    keys.className = 'keys';
    for (const [name, what, n] of sysopKeys) {
      const button = document.createElement('button');
      button.type = 'button';
      button.dataset.key = name;
      button.textContent = `${name} ${what}`;
      button.addEventListener('click', () => {
        send(`F ${node} ${n}`);
        term.focus();
      });
      keys.append(button);
    }
    box.append(heading, screen, keys);
    const after = [...cards.keys()].filter((k) => k > node).sort((a, b) => a - b)[0];
    nodesBox.insertBefore(box, after === undefined ? null : cards.get(after).box);

    const term = new Terminal({
      cols: 80, rows: 25, scrollback: 0, theme, cursorBlink: true,
      fontFamily: '"DejaVu Sans Mono", "Liberation Mono", monospace', fontSize: 14,
    });
    term.open(screen);
    // What the sysop types here goes to the door as its local keys.
    term.onData((data) => send(`K ${node} ${data}`));
    const card = { box, term, title, where };
    cards.set(node, card);
    return card;
  }

  function describe(card, n) {
    card.title.textContent = `Node ${n.node}` + (n.caller ? ` \u00b7 ${n.caller}` : '');
    const line = [n.driver, n.line].filter(Boolean).join(' ');
    card.where.textContent = [n.place, n.left && `${n.left} left`, line].filter(Boolean)
      .join(' \u00b7 ');
  }

  function showNodes(list) {
    const running = new Set();
    for (const n of list) {
      running.add(n.node);
      describe(cards.get(n.node) || makeCard(n.node), n);
    }
    for (const [node, card] of cards) {
      if (running.has(node)) continue;
      card.term.dispose();
      card.box.remove();
      cards.delete(node);
    }
    emptyText.hidden = cards.size > 0;
  }

  function connect() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    socket = new WebSocket(`${scheme}//${location.host}/ws?token=${encodeURIComponent(token)}`);
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => { statusText.textContent = 'live'; };
    socket.onclose = () => {
      statusText.textContent = 'not connected; trying again';
      showNodes([]);
      setTimeout(connect, 1000);
    };
    socket.onmessage = (event) => {
      if (typeof event.data === 'string') {
        const message = JSON.parse(event.data);
        if (message.type === 'nodes') showNodes(message.nodes);
        return;
      }
      // A screen update: the node's number, then what its terminal draws.
      const bytes = new Uint8Array(event.data);
      const card = cards.get(bytes[0]);
      if (card) card.term.write(bytes.subarray(1));
    };
  }
  connect();
})();
