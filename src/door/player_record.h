// The caller's record from the host game's PLAYER.DAT: 236 raw bytes, with
// typed little-endian views of the fields the module uses. Bytes no view
// names are carried through unchanged, so the record goes back to the file
// byte for byte except where a field was set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace door {

constexpr std::size_t kPlayerRecordSize = 236;

// Byte offsets of the named fields.
namespace player_offsets {
constexpr std::size_t kName = 0;  // short string, 72 bytes with its length byte
constexpr std::size_t kNameBytes = 72;
constexpr std::size_t kHitPoints = 72;
constexpr std::size_t kHitMax = 78;
constexpr std::size_t kWeaponName = 82;  // short string, 27 bytes with its length byte
constexpr std::size_t kWeaponNameBytes = 27;
constexpr std::size_t kGold = 109;
constexpr std::size_t kBank = 113;
constexpr std::size_t kDefense = 117;
constexpr std::size_t kStrength = 119;
constexpr std::size_t kCharm = 121;
constexpr std::size_t kLeaveResetWord = 125;
constexpr std::size_t kStanding = 127;
constexpr std::size_t kFateMark = 154;
constexpr std::size_t kAbortResetA = 155;
constexpr std::size_t kExperience = 158;
constexpr std::size_t kLeaveResetSelector = 162;
constexpr std::size_t kLeaveResetFlag = 163;
constexpr std::size_t kAbortResetB = 170;
}  // namespace player_offsets

class PlayerRecord {
 public:
  // The record exactly as it is in the file.
  std::array<std::uint8_t, kPlayerRecordSize> bytes{};

  // Short-string fields. A length byte larger than the field's room is read
  // as the room. Setting one writes the length byte and the text (cut to the
  // room) and leaves the bytes after the text as they were.
  std::string_view name() const { return Text(player_offsets::kName, kNameRoom); }
  void SetName(std::string_view s) { SetText(player_offsets::kName, kNameRoom, s); }
  std::string_view weaponName() const { return Text(player_offsets::kWeaponName, kWeaponRoom); }
  void SetWeaponName(std::string_view s) { SetText(player_offsets::kWeaponName, kWeaponRoom, s); }

  // 16-bit statistics wrap; gold, bank and experience are signed 32-bit.
  std::int16_t hitPoints() const { return Get16(player_offsets::kHitPoints); }
  void SetHitPoints(std::int16_t v) { Set16(player_offsets::kHitPoints, v); }
  std::int16_t hitMax() const { return Get16(player_offsets::kHitMax); }
  void SetHitMax(std::int16_t v) { Set16(player_offsets::kHitMax, v); }
  std::int32_t gold() const { return Get32(player_offsets::kGold); }
  void SetGold(std::int32_t v) { Set32(player_offsets::kGold, v); }
  std::int32_t bank() const { return Get32(player_offsets::kBank); }
  void SetBank(std::int32_t v) { Set32(player_offsets::kBank, v); }
  std::int16_t defense() const { return Get16(player_offsets::kDefense); }
  void SetDefense(std::int16_t v) { Set16(player_offsets::kDefense, v); }
  std::int16_t strength() const { return Get16(player_offsets::kStrength); }
  void SetStrength(std::int16_t v) { Set16(player_offsets::kStrength, v); }
  std::int16_t charm() const { return Get16(player_offsets::kCharm); }
  void SetCharm(std::int16_t v) { Set16(player_offsets::kCharm, v); }
  std::int16_t leaveResetWord() const { return Get16(player_offsets::kLeaveResetWord); }
  void SetLeaveResetWord(std::int16_t v) { Set16(player_offsets::kLeaveResetWord, v); }
  std::int16_t standing() const { return Get16(player_offsets::kStanding); }
  void SetStanding(std::int16_t v) { Set16(player_offsets::kStanding, v); }
  std::uint8_t fateMark() const { return bytes[player_offsets::kFateMark]; }
  void SetFateMark(std::uint8_t v) { bytes[player_offsets::kFateMark] = v; }
  std::uint8_t abortResetA() const { return bytes[player_offsets::kAbortResetA]; }
  void SetAbortResetA(std::uint8_t v) { bytes[player_offsets::kAbortResetA] = v; }
  std::int32_t experience() const { return Get32(player_offsets::kExperience); }
  void SetExperience(std::int32_t v) { Set32(player_offsets::kExperience, v); }
  std::uint8_t leaveResetSelector() const { return bytes[player_offsets::kLeaveResetSelector]; }
  void SetLeaveResetSelector(std::uint8_t v) { bytes[player_offsets::kLeaveResetSelector] = v; }
  std::uint8_t leaveResetFlag() const { return bytes[player_offsets::kLeaveResetFlag]; }
  void SetLeaveResetFlag(std::uint8_t v) { bytes[player_offsets::kLeaveResetFlag] = v; }
  std::uint8_t abortResetB() const { return bytes[player_offsets::kAbortResetB]; }
  void SetAbortResetB(std::uint8_t v) { bytes[player_offsets::kAbortResetB] = v; }

 private:
  static constexpr std::size_t kNameRoom = player_offsets::kNameBytes - 1;
  static constexpr std::size_t kWeaponRoom = player_offsets::kWeaponNameBytes - 1;

  std::int16_t Get16(std::size_t at) const {
    return static_cast<std::int16_t>(bytes[at] | (bytes[at + 1] << 8));
  }
  void Set16(std::size_t at, std::int16_t v) {
    auto u = static_cast<std::uint16_t>(v);
    bytes[at] = static_cast<std::uint8_t>(u);
    bytes[at + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  std::int32_t Get32(std::size_t at) const {
    std::uint32_t u = static_cast<std::uint32_t>(bytes[at]) |
                      static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
                      static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
                      static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    return static_cast<std::int32_t>(u);
  }
  void Set32(std::size_t at, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(u >> (8 * i));
  }
  std::string_view Text(std::size_t at, std::size_t room) const {
    std::size_t len = bytes[at] < room ? bytes[at] : room;
    return {reinterpret_cast<const char*>(bytes.data() + at + 1), len};
  }
  void SetText(std::size_t at, std::size_t room, std::string_view s) {
    std::size_t len = s.size() < room ? s.size() : room;
    bytes[at] = static_cast<std::uint8_t>(len);
    for (std::size_t i = 0; i < len; ++i) bytes[at + 1 + i] = static_cast<std::uint8_t>(s[i]);
  }
};

// The kit's one copy of the caller's record.
extern PlayerRecord playerRecord;
// True once LoadPlayer has filled playerRecord.
extern bool playerLoaded;
// The record as this door last read it from PLAYER.DAT or wrote it there.
extern PlayerRecord storedPlayerRecord;

// Clears playerRecord (and the stored copy) to zeros and playerLoaded to
// false.
void ResetPlayerRecord();

// Each of these opens doorState.playerPath (an existing file, for reading
// and writing; it is never created), works on record dropInfo.recordNumber
// at byte 236 * recordNumber, and closes it. Any failure stops the program
// with the runtime's I/O error report and the DOS error number as exit code:
// 2 no such file, 3 no such directory, 5 access refused, 100 a record that
// is not wholly in the file, 101 a short write.

// Reads the record into playerRecord and sets playerLoaded.
void LoadPlayer();
// Writes playerRecord over the record, in one write. A record that does not
// lie wholly inside the file gives 100; the file is never extended. A write
// cut short (a full disk) puts the old bytes back and gives 101.
//
// Gold and bank that changed in the file since this door last read or
// wrote the record (a move of gold of this caller's earlier visit, cut
// short and finished since by another node from its journal) are added to
// playerRecord first, so that the write keeps them.
void SavePlayer();
// SavePlayer without the stop: returns the DOS error number, 0 on success.
int WritePlayerRecord();
// Reads the caller's record as the file holds it now into *onDisk, taking
// changes of gold and bank made there into playerRecord as SavePlayer does.
// Returns the DOS error number, 0 on success.
int RereadPlayerRecord(PlayerRecord* onDisk);
// For the watchdog stops: loads the record if it is not loaded yet, clears
// the bytes at 155 and 170, and saves it.
void SavePlayerOnAbort();

}  // namespace door
