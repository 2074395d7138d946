// A demo host directory: what a host game and an installed church leave in
// the game directory, made up from scratch, for trying the church at the
// local keyboard and as the starting point of tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "door/player_record.h"

namespace church {

struct DemoPlayer {
  std::string name;
  std::string displayName;  // how the drop file names the caller
  std::string firstName;
  std::string lastName;
  std::int16_t hitPoints = 0;
  std::int16_t hitMax = 0;
  std::string weaponName;
  std::int32_t gold = 0;
  std::int32_t bank = 0;
  std::int16_t defense = 0;
  std::int16_t strength = 0;
  std::int16_t charm = 0;
  std::int16_t leaveResetWord = 0;
  std::int16_t standing = 0;
  std::int32_t experience = 0;
  std::uint8_t leaveResetSelector = 0;
  std::uint8_t leaveResetFlag = 0;
};

// The demo players, in record order: players of different standing, gold
// and bank (one with nothing at all, one of standing 4, one rich).
std::vector<DemoPlayer> DemoPlayers();

// The 236 bytes of a player's record. Bytes no field names hold a pattern
// of their own, so that a change to any of them shows.
door::PlayerRecord EncodePlayer(const DemoPlayer& player);

struct DemoOptions {
  int node = 1;
  int minutes = 60;
  int player = 0;  // record number of the caller
};

// The header line the demo daily news starts with.
inline constexpr const char* kDemoNewsHeader = "`2  MurkVale Daily News`0\r\n";

// The drop file for a local run of the given player.
std::string DemoDropFile(const DemoPlayer& player, const DemoOptions& options);

// Writes PLAYER.DAT with the players, INFO.<node> for a local run (port 0)
// of record options.player, LOGNOW.TXT with its header, and an empty
// MCHURCH.DAT and MRKPOOR.POT into dir (made if missing). Returns an empty
// text on success, else what went wrong.
std::string WriteDemoDirectory(const std::string& dir, const DemoOptions& options,
                               const std::vector<DemoPlayer>& players = DemoPlayers());

}  // namespace church
