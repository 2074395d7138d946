#include "platform/cp437.h"

#include <algorithm>
#include <array>

namespace platform {

namespace {

// What the PC shows for each byte, sixteen to a line.
constexpr std::array<char32_t, 256> kToUnicode = {
    // 00h-0Fh: 00h is an empty cell; the rest are the PC's symbols.
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  //
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  //
    // 10h-1Fh
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  //
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  //
    // 20h-7Fh: ASCII, with the house at 7Fh.
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  //
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  //
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  //
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  //
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  //
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  //
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  //
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  //
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  //
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  //
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  //
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  //
    // 80h-AFh: accented letters, currency, punctuation.
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  //
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  //
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  //
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  //
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  //
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  //
    // B0h-DFh: shades, box drawing, blocks.
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  //
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  //
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  //
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  //
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  //
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  //
    // E0h-FFh: Greek letters and mathematics; FFh is a no-break space.
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  //
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  //
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  //
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  //
};

struct Glyph {
  char bytes[4] = {};
  std::uint8_t length = 0;
};

constexpr Glyph EncodeUtf8(char32_t c) {
  Glyph g;
  auto put = [&g](unsigned v) { g.bytes[g.length++] = static_cast<char>(v); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
  return g;
}

constexpr std::array<Glyph, 256> kGlyphs = [] {
  std::array<Glyph, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = EncodeUtf8(kToUnicode[b]);
  t[0] = EncodeUtf8(U' ');  // an empty cell
  return t;
}();

struct Reverse {
  char32_t codepoint;
  std::uint8_t byte;
};

// Characters that are not in the table but stand for one of its glyphs.
constexpr Reverse kAliases[] = {
    {0x03B2, 0xE1},  // Greek small beta: the sharp s doubles as beta
    {0x03BC, 0xE6},  // Greek small mu: the micro sign
    {0x2126, 0xEA},  // ohm sign: capital omega
    {0x2211, 0xE4},  // n-ary summation: capital sigma
    {0x2205, 0xED},  // empty set: small phi
    {0x03D5, 0xED},  // phi symbol
    {0x2208, 0xEE},  // element of: small epsilon
    {0x03F5, 0xEE},  // lunate epsilon
};

constexpr std::size_t kControls = 0x20 + 1;  // U+0001-U+001F and U+007F as themselves
constexpr std::size_t kReverseSize = 256 + kControls + std::size(kAliases);

// All lookups sorted by code point, for a binary search.
constexpr std::array<Reverse, kReverseSize> kFromUnicode = [] {
  std::array<Reverse, kReverseSize> t{};
  std::size_t n = 0;
  for (int b = 0; b < 256; ++b) t[n++] = {kToUnicode[b], static_cast<std::uint8_t>(b)};
  for (int b = 0; b < 0x20; ++b) t[n++] = {static_cast<char32_t>(b), static_cast<std::uint8_t>(b)};
  t[n++] = {0x7F, 0x7F};
  for (const Reverse& a : kAliases) t[n++] = a;
  std::sort(t.begin(), t.end(), [](const Reverse& x, const Reverse& y) {
    return x.codepoint < y.codepoint || (x.codepoint == y.codepoint && x.byte < y.byte);
  });
  return t;
}();

// U+0000 comes in twice (table and controls) and must give the same byte; any
// other code point twice would make the reverse lookup ambiguous.
constexpr bool NoConflicts() {
  for (std::size_t i = 1; i < kFromUnicode.size(); ++i) {
    if (kFromUnicode[i].codepoint == kFromUnicode[i - 1].codepoint &&
        kFromUnicode[i].byte != kFromUnicode[i - 1].byte) {
      return false;
    }
  }
  return true;
}
static_assert(NoConflicts(), "a code point maps to two bytes");

}  // namespace

char32_t Cp437ToUnicode(std::uint8_t byte) {
  return kToUnicode[byte];
}

std::string_view Cp437Glyph(std::uint8_t byte) {
  const Glyph& g = kGlyphs[byte];
  return {g.bytes, g.length};
}

std::string Cp437ToUtf8(std::uint8_t byte) {
  return std::string(Cp437Glyph(byte));
}

int Utf8CodepointToCp437(char32_t codepoint) {
  if (codepoint >= 0x20 && codepoint < 0x7F) return static_cast<int>(codepoint);  // ASCII
  auto it = std::lower_bound(kFromUnicode.begin(), kFromUnicode.end(), codepoint,
                             [](const Reverse& r, char32_t c) { return r.codepoint < c; });
  if (it == kFromUnicode.end() || it->codepoint != codepoint) return -1;
  return it->byte;
}

std::string Utf8ToCp437(std::string_view utf8, char unknown) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<std::uint8_t>(utf8[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // The lead byte gives the length and the smallest code point that
    // length may carry (anything below is an overlong form).
    int extra;
    char32_t c, least;
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1, c = b & 0x1F, least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2, c = b & 0x0F, least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3, c = b & 0x07, least = 0x10000;
    } else {
      out += unknown;  // a continuation byte or an impossible lead
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    for (; j <= i + extra && j < utf8.size(); ++j) {
      auto cb = static_cast<std::uint8_t>(utf8[j]);
      if ((cb & 0xC0) != 0x80) break;
      c = (c << 6) | (cb & 0x3F);
    }
    if (j != i + 1 + extra || c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += unknown;  // this byte; decoding goes on at the next one
      ++i;
      continue;
    }
    int mapped = Utf8CodepointToCp437(c);
    out += mapped < 0 ? unknown : static_cast<char>(mapped);
    i = j;
  }
  return out;
}

std::string Cp437StringToUtf8(std::string_view cp437) {
  std::string out;
  out.reserve(cp437.size() * 3);
  for (char c : cp437) out += Cp437Glyph(static_cast<std::uint8_t>(c));
  return out;
}

}  // namespace platform
