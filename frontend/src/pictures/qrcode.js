// A QR code encoder for short texts (connect strings, links): versions 1 to 6,
// error-correction level L, byte mode over the text's UTF-8 bytes (so every
// character comes back when scanned), mask pattern 0. Pure; rebuilds its
// tables on each call and returns SVG markup.

const SVG_NS = 'http://www.w3.org/2000/svg';

// Level L per version: data codewords, error-correction codewords per block,
// number of blocks (equal blocks).
const LEVEL_L = [
  null,
  { data: 19, ec: 7, blocks: 1 },
  { data: 34, ec: 10, blocks: 1 },
  { data: 55, ec: 15, blocks: 1 },
  { data: 80, ec: 20, blocks: 1 },
  { data: 108, ec: 26, blocks: 1 },
  { data: 136, ec: 18, blocks: 2 },
];

// Byte-mode capacity: the data codewords less the mode indicator and the
// 8-bit count (17, 32, 53, 78, 106, 134).
function byteCapacity(version) {
  return LEVEL_L[version].data - 2;
}

function chooseVersion(length) {
  for (let version = 1; version <= 6; version++) {
    if (length <= byteCapacity(version)) return version;
  }
  throw new Error('Text too long for QR v1-6');
}

// Mode 0100, the count in 8 bits, the bytes, the terminator, bit padding to a
// byte, then the pad bytes 0xEC and 0x11 in turn.
function dataCodewords(bytes, version) {
  const capacityBits = LEVEL_L[version].data * 8;
  const bits = [];
  const put = (value, count) => {
    for (let i = count - 1; i >= 0; i--) bits.push((value >>> i) & 1);
  };
  put(0b0100, 4);
  put(bytes.length, 8);
  for (const b of bytes) put(b, 8);
  for (let i = 0; i < 4 && bits.length < capacityBits; i++) bits.push(0);
  while (bits.length % 8 !== 0) bits.push(0);
  const out = [];
  for (let i = 0; i < bits.length; i += 8) {
    let value = 0;
    for (let j = 0; j < 8; j++) value = (value << 1) | bits[i + j];
    out.push(value);
  }
  for (let pad = 0xec; out.length < LEVEL_L[version].data; pad ^= 0xec ^ 0x11) out.push(pad);
  return out;
}

// GF(256) with the field polynomial 0x11D.
function fieldTables() {
  const exp = new Array(512);
  const log = new Array(256).fill(0);
  let x = 1;
  for (let i = 0; i < 255; i++) {
    exp[i] = x;
    log[x] = i;
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  for (let i = 255; i < 512; i++) exp[i] = exp[i - 255];
  const mul = (a, b) => (a === 0 || b === 0 ? 0 : exp[log[a] + log[b]]);
  return { exp, mul };
}

// Error-correction codewords of one block: the remainder of the block times
// x^n divided by the generator with roots alpha^0 .. alpha^(n-1).
function errorCorrection(block, n, field) {
  let generator = [1];
  for (let i = 0; i < n; i++) {
    const next = new Array(generator.length + 1).fill(0);
    for (let j = 0; j < generator.length; j++) {
      next[j] ^= generator[j];
      next[j + 1] ^= field.mul(generator[j], field.exp[i]);
    }
    generator = next;
  }
  const remainder = new Array(n).fill(0);
  for (const byte of block) {
    const factor = byte ^ remainder.shift();
    remainder.push(0);
    for (let j = 0; j < n; j++) remainder[j] ^= field.mul(generator[j + 1], factor);
  }
  return remainder;
}

// Data then error correction, each interleaved across the blocks.
function finalCodewords(data, version) {
  const { ec, blocks } = LEVEL_L[version];
  const field = fieldTables();
  const per = data.length / blocks;
  const dataBlocks = [];
  for (let b = 0; b < blocks; b++) dataBlocks.push(data.slice(b * per, (b + 1) * per));
  const ecBlocks = dataBlocks.map((block) => errorCorrection(block, ec, field));
  const out = [];
  for (let i = 0; i < per; i++) for (const block of dataBlocks) out.push(block[i]);
  for (let i = 0; i < ec; i++) for (const block of ecBlocks) out.push(block[i]);
  return out;
}

// The 15 format bits for level L (01) and mask 0: BCH(15,5) with the
// generator 0x537, then the standard's mask 0x5412.
function formatBits() {
  const data = (0b01 << 3) | 0;
  let rem = data;
  for (let i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >>> 9) * 0x537);
  return ((data << 10) | rem) ^ 0x5412;
}

function buildMatrix(codewords, version) {
  const size = 17 + 4 * version;
  const dark = [];
  const reserved = [];
  for (let r = 0; r < size; r++) {
    dark.push(new Array(size).fill(false));
    reserved.push(new Array(size).fill(false));
  }
  const fixed = (row, col, on) => {
    dark[row][col] = on;
    reserved[row][col] = true;
  };

  // Finder patterns with their light separators.
  for (const [top, left] of [[0, 0], [0, size - 7], [size - 7, 0]]) {
    for (let dr = -1; dr <= 7; dr++) {
      for (let dc = -1; dc <= 7; dc++) {
        const row = top + dr;
        const col = left + dc;
        if (row < 0 || row >= size || col < 0 || col >= size) continue;
        const ring = Math.max(Math.abs(dr - 3), Math.abs(dc - 3));
        fixed(row, col, ring !== 2 && ring !== 4);
      }
    }
  }
  // Timing patterns.
  for (let i = 8; i < size - 8; i++) {
    fixed(6, i, i % 2 === 0);
    fixed(i, 6, i % 2 === 0);
  }
  // The one alignment pattern of versions 2 to 6.
  if (version >= 2) {
    const centre = 4 * version + 10;
    for (let dr = -2; dr <= 2; dr++) {
      for (let dc = -2; dc <= 2; dc++) {
        fixed(centre + dr, centre + dc, Math.max(Math.abs(dr), Math.abs(dc)) !== 1);
      }
    }
  }
  // Format information, both copies, and the dark module.
  const format = formatBits();
  const bit = (i) => ((format >>> i) & 1) === 1;
  for (let i = 0; i <= 5; i++) fixed(i, 8, bit(i));
  fixed(7, 8, bit(6));
  fixed(8, 8, bit(7));
  fixed(8, 7, bit(8));
  for (let i = 9; i < 15; i++) fixed(8, 14 - i, bit(i));
  for (let i = 0; i < 8; i++) fixed(8, size - 1 - i, bit(i));
  for (let i = 8; i < 15; i++) fixed(size - 15 + i, 8, bit(i));
  fixed(4 * version + 9, 8, true);

  // Codeword bits in the zigzag order, then mask 0 over every data module.
  let index = 0;
  const totalBits = codewords.length * 8;
  for (let right = size - 1; right >= 1; right -= 2) {
    if (right === 6) right = 5;
    const upward = ((right + 1) & 2) === 0;
    for (let step = 0; step < size; step++) {
      const row = upward ? size - 1 - step : step;
      for (let j = 0; j < 2; j++) {
        const col = right - j;
        if (reserved[row][col]) continue;
        if (index < totalBits) {
          dark[row][col] = ((codewords[index >>> 3] >>> (7 - (index & 7))) & 1) === 1;
          index++;
        }
        if ((row + col) % 2 === 0) dark[row][col] = !dark[row][col];
      }
    }
  }
  return dark;
}

// The module matrix of `text` (rows of booleans, true for dark).
export function qrMatrix(text) {
  const bytes = new TextEncoder().encode(String(text));
  const version = chooseVersion(bytes.length);
  return buildMatrix(finalCodewords(dataCodewords(bytes, version), version), version);
}

// SVG of the code with a four-module quiet zone, as large as fits in
// `pixelSize` with whole-pixel modules.
export function generateQRCodeSVG(text, pixelSize) {
  const matrix = qrMatrix(text);
  const modules = matrix.length;
  const m = Math.max(1, Math.floor(pixelSize / (modules + 8)));
  const edge = (modules + 8) * m;
  let rects = '';
  for (let row = 0; row < modules; row++) {
    for (let col = 0; col < modules; col++) {
      if (matrix[row][col]) {
        rects += '<rect x="' + (col + 4) * m + '" y="' + (row + 4) * m + '" width="' + m + '" height="' + m + '"/>';
      }
    }
  }
  return '<svg xmlns="' + SVG_NS + '" width="' + edge + '" height="' + edge + '" viewBox="0 0 ' + edge + ' '
    + edge + '"><rect x="0" y="0" width="' + edge + '" height="' + edge + '" fill="#fff" rx="4"/>'
    + '<g fill="#000">' + rects + '</g></svg>';
}
