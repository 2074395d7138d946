// The answers of the DOS, BIOS and multitasker services a door asks at
// start-up: the DOS version, the presence tests of DESQview and Windows,
// and the video adapter. On this platform no DOS and no multitasker are
// present and the adapter is a colour VGA; tests install other answers.
#pragma once

#include <cstdint>

namespace pc {

struct DosServices {
  // INT 21h AX=3000h: AL major, AH minor. 0 means no DOS version at all.
  std::uint8_t dosMajor = 0;
  std::uint8_t dosMinor = 0;
  // INT 21h AX=3306h: BL major, BH minor of the true version.
  std::uint16_t trueVersionBx = 0;
  // INT 21h AX=2B01h CX=4445h DX=5351h: AL (FFh = DESQview absent).
  std::uint8_t desqviewAl = 0xFF;
  // INT 2Fh AX=1600h: AL (00h, 01h, 80h, FFh = no enhanced-mode Windows).
  std::uint8_t windowsAl = 0x00;
  // INT 10h AH=12h BX=0010h: BX returned (0010h = no EGA/VGA), BH = 0 colour.
  std::uint16_t egaInfoBx = 0x0003;
  // INT 11h equipment word.
  std::uint16_t equipmentWord = 0x0020;
  // INT 10h AX=1130h BH=0: character height in CX.
  std::uint16_t characterHeight = 16;
  // The video mode active when the program started.
  std::uint8_t startupVideoMode = 3;
  // BIOS model byte at F000:FFFE (FCh: an AT).
  std::uint8_t biosModelByte = 0xFC;
  // INT 15h AX=C000h: whether a configuration table comes back (carry
  // clear, ES:BX not 0), and its model and submodel bytes.
  bool systemConfigPresent = true;
  std::uint8_t systemConfigModel = 0xFC;
  std::uint8_t systemConfigSubmodel = 0x01;
};

DosServices& Services();
// Puts the answers of this platform back.
void ResetServices();

}  // namespace pc
