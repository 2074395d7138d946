// The sysop's watch in a browser: the running nodes as a board of equal
// cards, each a live terminal scaled to fit, fed by mchurch-watch over a
// WebSocket, with the sysop's function keys as buttons and from the
// keyboard; a click on a card's heading shows that node alone at full size.
(() => {
  'use strict';
  const token = new URLSearchParams(location.search).get('token') || '';
  const nodesBox = document.getElementById('nodes');
  const statusText = document.getElementById('status');
  const emptyText = document.getElementById('empty');
  const noticeText = document.getElementById('notice');
  const cards = new Map(); // node number -> card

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
  let restarted = false;
  let shown = null; // the node shown alone, or null for the board
  const send = (text) => {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
  };

  // Scales a card's terminal to the room it has: the card's width on the
  // board, the window when the node is shown alone.
  function fit(card) {
    if (!card.term) return;
    const inner = card.inner.querySelector('.xterm-screen');
    if (!inner) return;
    const width = inner.offsetWidth, height = inner.offsetHeight;
    if (!width || !height) return;
    let scale;
    if (shown === card.node) {
      const room = window.innerHeight - card.screen.getBoundingClientRect().top -
        card.keys.offsetHeight - 24;
      scale = Math.min((nodesBox.clientWidth - 32) / width, room / height, 2);
    } else {
      scale = Math.min(1, (card.box.clientWidth - 18) / width);
    }
    card.inner.style.transform = `scale(${scale})`;
    card.screen.style.width = `${Math.floor(width * scale)}px`;
    card.screen.style.height = `${Math.floor(height * scale)}px`;
  }
  const fitAll = () => { for (const card of cards.values()) fit(card); };
  window.addEventListener('resize', fitAll);

  function showAlone(node) {
    shown = node;
    document.body.classList.toggle('alone', node !== null);
    for (const card of cards.values()) {
      card.box.classList.toggle('full', card.node === node);
      card.back.hidden = card.node !== node;
    }
    fitAll();
    const card = cards.get(node);
    if (card && card.term) card.term.focus();
  }

  function makeCard(node, stopped) {
    const box = document.createElement('section');
    box.className = stopped ? 'node stopped' : 'node';
    box.dataset.node = String(node);
    const heading = document.createElement('h2');
    const title = document.createElement('span');
    title.className = 'title';
    const where = document.createElement('span');
    where.className = 'where';
    const back = document.createElement('button');
    back.type = 'button';
    back.className = 'back';
    back.textContent = 'All nodes';
    back.hidden = true;
    back.addEventListener('click', (event) => {
      event.stopPropagation();
      showAlone(null);
    });
    heading.append(title, where, back);
    heading.title = 'Show this node alone';
    heading.addEventListener('click', () => showAlone(shown === node ? null : node));
    const screen = document.createElement('div');
    screen.className = 'screen';
    const inner = document.createElement('div');
    inner.className = 'inner';
    screen.append(inner);
    const keys = document.createElement('div');
    keys.className = 'keys';
    const card = { node, box, title, where, back, screen, inner, keys, term: null, stopped };
    if (stopped) {
      const note = document.createElement('p');
      note.className = 'note';
      inner.append(note);
      card.note = note;
    } else {
      for (const [name, what, n] of sysopKeys) {
        const button = document.createElement('button');
        button.type = 'button';
        button.dataset.key = name;
        button.textContent = `${name} ${what}`;
        button.addEventListener('click', () => {
          send(`F ${node} ${n}`);
          card.term.focus();
        });
        keys.append(button);
      }
      // A line for the caller, shown on row 24 at the next prompt.
      const form = document.createElement('form');
      form.className = 'message';
      const input = document.createElement('input');
      input.type = 'text';
      input.maxLength = 200;
      input.placeholder = 'A line for the caller';
      const sendButton = document.createElement('button');
      sendButton.type = 'submit';
      sendButton.textContent = 'Send';
      form.append(input, sendButton);
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        if (!input.value) return;
        send(`M ${node} ${input.value}`);
        input.value = '';
        input.placeholder = 'Sent; another line for the caller';
      });
      keys.append(form);
    }
    box.append(heading, screen, keys);
    const after = [...cards.keys()].filter((k) => k > node).sort((a, b) => a - b)[0];
    nodesBox.insertBefore(box, after === undefined ? null : cards.get(after).box);
    if (!stopped) {
      card.term = new Terminal({
        cols: 80, rows: 25, scrollback: 0, theme, cursorBlink: true,
        fontFamily: '"DejaVu Sans Mono", "Liberation Mono", monospace', fontSize: 14,
      });
      card.term.open(inner);
      // What the sysop types here goes to the door as its local keys.
      card.term.onData((data) => send(`K ${node} ${data}`));
    }
    cards.set(node, card);
    fit(card);
    return card;
  }

  function removeCard(card) {
    if (card.term) card.term.dispose();
    card.box.remove();
    cards.delete(card.node);
    if (shown === card.node) showAlone(null);
  }

  function describe(card, n) {
    card.title.textContent = `Node ${n.node}` + (n.caller ? ` \u00b7 ${n.caller}` : '');
    if (n.stopped) {
      card.where.textContent = `stopped (last seen ${n.since})`;
      card.note.textContent = 'Its door ended without closing (killed?)' +
        (n.place ? ` in ${n.place}` : '') + '; see its node log' +
        (n.log ? ` ${n.log}.` : ' (standard error: no MCHURCH_LOG).');
      return;
    }
    const line = [n.address && `from ${n.address}`, n.driver, n.line].filter(Boolean).join(' ');
    const watchers = Number(n.watchers || 0);
    card.where.textContent = [
      n.place,
      n.left && `${n.left} left`,
      n.idle && `idle ${n.idle}`,
      n.chat === 'open' && 'chat open',
      watchers > 1 && `${watchers} watching`,
      line,
    ].filter(Boolean).join(' \u00b7 ');
  }

  function showNodes(list) {
    const listed = new Set();
    for (const n of list) {
      listed.add(n.node);
      let card = cards.get(n.node);
      if (card && card.stopped !== Boolean(n.stopped)) {
        removeCard(card);
        card = undefined;
      }
      describe(card || makeCard(n.node, Boolean(n.stopped)), n);
    }
    for (const card of [...cards.values()]) {
      if (!listed.has(card.node)) removeCard(card);
    }
    emptyText.hidden = restarted || cards.size > 0;
  }

  // The server said no to the page's token: it was started again with a
  // new one, and only the address it printed then opens it.
  function showRestarted() {
    restarted = true;
    showNodes([]);
    statusText.textContent = 'restarted';
    noticeText.hidden = false;
  }

  function connect() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    socket = new WebSocket(`${scheme}//${location.host}/ws?token=${encodeURIComponent(token)}`);
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => {
      restarted = false;
      noticeText.hidden = true;
      statusText.textContent = 'live';
    };
    socket.onclose = () => {
      // A WebSocket does not tell why it was refused: ask for the page.
      fetch(`/?token=${encodeURIComponent(token)}`, { method: 'HEAD', cache: 'no-store' })
        .then((response) => {
          if (response.status === 403) {
            showRestarted();
            setTimeout(connect, 5000);
          } else {
            statusText.textContent = 'not connected; trying again';
            if (!restarted) showNodes([]);
            setTimeout(connect, 1000);
          }
        })
        .catch(() => {
          statusText.textContent = 'mchurch-watch is not answering; trying again';
          if (!restarted) showNodes([]);
          setTimeout(connect, 1000);
        });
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
      if (card && card.term) card.term.write(bytes.subarray(1));
    };
  }
  connect();
})();
