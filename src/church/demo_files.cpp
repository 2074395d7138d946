/*
 * Builds a made-up game directory in two stages: first all contents in memory, then the files on
 * disk. WriteDemoDirectory checks its options, makes the directory, turns each player into a
 * fixed-size record through EncodePlayer and has DemoDropFile describe the chosen one, then hands
 * each name and its bytes to WriteFile. The player's place in the list is also its record number,
 * which ties the drop file to the player file. Errors travel back as text, and an empty text means
 * success.
 */
#include "church/demo_files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "door/drop_file.h"

namespace church {

namespace {

// Binary mode keeps the bytes as given, so a CR LF in them is not altered. An existing file is
// emptied first.
std::string WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return "cannot create " + path.string() + ": " + std::strerror(errno);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so the test comes after it: a full disk may show only
  // here.
  out.close();
  if (!out) return "cannot write " + path.string() + ": " + std::strerror(errno);
  return "";
}

}  // namespace

// The order matters, since the index is what DemoOptions::player selects: 0 is Sir Galen, 4 is
// Wren.
std::vector<DemoPlayer> DemoPlayers() {
  std::vector<DemoPlayer> players(5);
  DemoPlayer& galen = players[0];
  galen.name = "Sir Galen";
  galen.displayName = "Sir Galen";
  galen.firstName = "Galen";
  galen.lastName = "Ashford";
  galen.hitPoints = 140;
  galen.hitMax = 180;
  galen.weaponName = "Long Sword";
  galen.gold = 15000;
  galen.bank = 40000;
  galen.defense = 120;
  galen.strength = 150;
  galen.charm = 12;
  galen.leaveResetWord = 3;
  galen.standing = 2;
  galen.experience = 52000;
  galen.leaveResetSelector = 0;
  galen.leaveResetFlag = 1;

  DemoPlayer& tom = players[1];
  tom.name = "Poor Tom";
  tom.displayName = "Poor Tom";
  tom.firstName = "Tom";
  tom.lastName = "Ragg";
  tom.hitPoints = 18;
  tom.hitMax = 40;
  tom.weaponName = "Stick";
  tom.gold = 0;
  tom.bank = 0;
  tom.defense = 5;
  tom.strength = 9;
  tom.charm = 2;
  tom.leaveResetWord = 1;
  tom.standing = 1;
  tom.experience = 150;
  tom.leaveResetSelector = 1;
  tom.leaveResetFlag = 1;

  DemoPlayer& mira = players[2];
  // The stored name carries backtick codes and the display name does not, so the two differ for
  // this player.
  mira.name = "`4Lady `0Mira";
  mira.displayName = "Lady Mira";
  mira.firstName = "Mira";
  mira.lastName = "Vell";
  mira.hitPoints = 300;
  mira.hitMax = 300;
  mira.weaponName = "Silver Rapier";
  mira.gold = 9999;
  mira.bank = 2500;
  mira.defense = 400;
  mira.strength = 380;
  mira.charm = 60;
  mira.leaveResetWord = 2;
  mira.standing = 4;
  mira.experience = 410000;
  mira.leaveResetSelector = 0;
  mira.leaveResetFlag = 1;

  DemoPlayer& rich = players[3];
  rich.name = "Baron Gilt";
  rich.displayName = "Baron Gilt";
  rich.firstName = "Otto";
  rich.lastName = "Gilt";
  rich.hitPoints = 900;
  rich.hitMax = 1000;
  rich.weaponName = "Golden Axe";
  rich.gold = 2500000;
  rich.bank = 75000000;
  rich.defense = 2000;
  rich.strength = 2100;
  rich.charm = 200;
  rich.leaveResetWord = 7;
  rich.standing = 6;
  rich.experience = 9000000;
  rich.leaveResetSelector = 2;
  rich.leaveResetFlag = 1;

  DemoPlayer& wren = players[4];
  wren.name = "Wren";
  wren.displayName = "Wren the Young";
  wren.firstName = "Wren";
  wren.lastName = "Hale";
  wren.hitPoints = 25;
  wren.hitMax = 25;
  wren.weaponName = "Dagger";
  wren.gold = 40;
  wren.bank = 0;
  wren.defense = 10;
  wren.strength = 12;
  wren.charm = 5;
  wren.leaveResetWord = 1;
  wren.standing = 3;
  wren.experience = 800;
  wren.leaveResetSelector = 0;
  wren.leaveResetFlag = 1;
  return players;
}

door::PlayerRecord EncodePlayer(const DemoPlayer& player) {
  door::PlayerRecord r;
  for (std::size_t i = 0; i < r.bytes.size(); ++i) {
    // The pattern must go in before the setters, which then overwrite their own fields. Byte 0
    // becomes 0xA5, byte 1 0xA4 and byte 2 0xA7.
    r.bytes[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  }
  r.SetName(player.name);
  r.SetHitPoints(player.hitPoints);
  r.SetHitMax(player.hitMax);
  r.SetWeaponName(player.weaponName);
  r.SetGold(player.gold);
  r.SetBank(player.bank);
  r.SetDefense(player.defense);
  r.SetStrength(player.strength);
  r.SetCharm(player.charm);
  r.SetLeaveResetWord(player.leaveResetWord);
  r.SetStanding(player.standing);
  // This mark and the two abort resets are the same for every demo player, so DemoPlayer has no
  // fields for them.
  r.SetFateMark(0);
  r.SetAbortResetA(1);
  r.SetExperience(player.experience);
  r.SetLeaveResetSelector(player.leaveResetSelector);
  r.SetLeaveResetFlag(player.leaveResetFlag);
  r.SetAbortResetB(1);
  return r;
}

// The names come from player but the record number from options.player; the two must mean the same
// player, and nothing here checks it.
std::string DemoDropFile(const DemoPlayer& player, const DemoOptions& options) {
  door::DropInfo info;
  info.recordNumber = static_cast<std::uint16_t>(options.player);
  info.graphicsMode = 3;
  info.minutesLeft = options.minutes;
  info.displayName = player.displayName;
  info.firstName = player.firstName;
  info.lastName = player.lastName;
  info.commPort = 0;
  info.baudRate = 0;
  info.hostStatus = "NORMAL";
  return door::FormatDropFile(info);
}

std::string WriteDemoDirectory(const std::string& dir, const DemoOptions& options,
                               const std::vector<DemoPlayer>& players) {
  // All options are checked before the disk is touched, so a refused call leaves no directory
  // behind.
  if (options.node < 0 || options.node > 255) return "node must be 0 to 255";
  if (options.minutes < 0) return "minutes must not be negative";
  // The test for a negative number comes first, because the cast would turn -1 into a huge index.
  if (options.player < 0 || static_cast<std::size_t>(options.player) >= players.size()) {
    return "player must be 0 to " + std::to_string(players.size() - 1);
  }
  std::error_code ec;
  // A directory that already exists is no error here.
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot create " + dir + ": " + ec.message();
  std::filesystem::path base(dir);

  // Records follow one another with no header or gap, so record n starts at n times the record
  // size: record 2 at byte 472.
  std::string records;
  for (const DemoPlayer& p : players) {
    door::PlayerRecord r = EncodePlayer(p);
    records.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
  }
  std::string drop = DemoDropFile(players[static_cast<std::size_t>(options.player)], options);
  const std::pair<std::string, std::string> files[] = {
      {"PLAYER.DAT", records},
      {"INFO." + std::to_string(options.node), drop},
      {"LOGNOW.TXT", kDemoNewsHeader},
      {"MCHURCH.DAT", ""},
      {"MRKPOOR.POT", ""},
  };
  for (const auto& [name, bytes] : files) {
    // The first failure ends the loop; files written before it stay in place.
    if (std::string err = WriteFile(base / name, bytes); !err.empty()) return err;
  }
  return "";
}

}  // namespace church
