// What the browser must see of the proxy's stream: the X11 setup reply alone in the first
// message, then messages of whole X11 units (errors and replies), then, from the first
// unit of neither kind, messages of whole Kelvo units. Returns the unit lengths of each
// message; throws when a message ends inside a unit or mixes the two phases.
export function cutIntoUnits(messages, littleEndian) {
  const u16 = (b, at) => (littleEndian ? b[at] | (b[at + 1] << 8) : (b[at] << 8) | b[at + 1]);
  const u32 = (b, at) => (littleEndian
    ? (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) + b[at + 3] * 2 ** 24
    : b[at] * 2 ** 24 + ((b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]));
  const le32 = (b, at) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) + b[at + 3] * 2 ** 24;

  const x11Unit = (b, at) => {
    if (b[at] > 1) return null;
    if (b.length - at < 32) throw new Error(`X11 unit cut short at ${at}`);
    return b[at] === 0 ? 32 : 32 + 4 * u32(b, at + 4);
  };
  const kelvoUnit = (b, at) => {
    if (b.length - at < 2) throw new Error(`Kelvo unit cut short at ${at}`);
    const l = b[at + 1];
    if (l < 255) return 2 + l;
    if (b.length - at < 6) throw new Error(`Kelvo escape cut short at ${at}`);
    return 6 + le32(b, at + 2);
  };

  const result = [];
  let phase = 'setup';
  messages.forEach((m, i) => {
    const b = m.bytes ?? m;
    const where = `message ${i} (${b.length} bytes)`;
    if (phase === 'setup') {
      const len = 8 + 4 * u16(b, 6);
      if (b.length !== len) throw new Error(`${where}: setup reply of ${len} bytes expected`);
      result.push({ phase, units: [len] });
      phase = 'x11';
      return;
    }
    if (phase === 'x11' && b[0] > 1) phase = 'kelvo';
    const units = [];
    for (let at = 0; at < b.length;) {
      const len = phase === 'x11' ? x11Unit(b, at) : kelvoUnit(b, at);
      if (len === null) throw new Error(`${where}: X11 and Kelvo units share a message`);
      if (at + len > b.length) throw new Error(`${where}: unit of ${len} bytes at ${at} is cut`);
      units.push(len);
      at += len;
    }
    result.push({ phase, units });
  });
  return result;
}
