// The identicon: a symmetric 5 x 5 pattern drawn from a node id, so that one
// person looks the same everywhere in the page. Pure; returns SVG markup.

const SVG_NS = 'http://www.w3.org/2000/svg';

// The first 16 bytes of the id's hexadecimal digits (other characters are
// skipped, a last odd digit ignored), padded with zero bytes.
function idBytes(hexId) {
  const digits = String(hexId ?? '').replace(/[^0-9a-fA-F]/g, '');
  const bytes = new Array(16).fill(0);
  for (let i = 0; i < 16 && 2 * i + 2 <= digits.length; i++) {
    bytes[i] = parseInt(digits.slice(2 * i, 2 * i + 2), 16);
  }
  return bytes;
}

export function generateIdenticon(hexId, size = 20) {
  const edge = Number(size);
  const b = idBytes(hexId);
  const hue = (b[0] * 256 + b[1]) % 360;
  const saturation = 55 + (b[2] % 25);
  const lightness = 55 + (b[3] % 20);
  const fg = 'hsl(' + hue + ', ' + saturation + '%, ' + lightness + '%)';
  const bg = 'hsl(' + hue + ', ' + saturation + '%, ' + lightness / 4 + '%)';
  const cell = edge / 5;

  let cells = '';
  const rect = (column, row) => {
    cells += '<rect x="' + (column * edge) / 5 + '" y="' + (row * edge) / 5 + '" width="' + cell
      + '" height="' + cell + '" fill="' + fg + '"/>';
  };
  for (let row = 0; row < 5; row++) {
    for (let column = 0; column < 3; column++) {
      const index = 4 + 3 * row + column;
      if (index < 16 && b[index] % 2 === 1) {
        rect(column, row);
        if (column !== 2) rect(4 - column, row);
      }
    }
  }
  return '<svg xmlns="' + SVG_NS + '" class="identicon" width="' + edge + '" height="' + edge
    + '" viewBox="0 0 ' + edge + ' ' + edge + '"><rect x="0" y="0" width="' + edge + '" height="' + edge
    + '" fill="' + bg + '" rx="2"/>' + cells + '</svg>';
}
