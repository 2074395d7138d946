#include "door/player_record.h"

#include <cstdint>

#include "door/door_run.h"
#include "door/door_state.h"
#include "door/drop_file.h"
#include "platform/dos_files.h"

namespace door {

PlayerRecord playerRecord;
bool playerLoaded = false;
PlayerRecord storedPlayerRecord;

void ResetPlayerRecord() {
  playerRecord = PlayerRecord{};
  storedPlayerRecord = PlayerRecord{};
  playerLoaded = false;
}

namespace {

// Stops with the I/O error report when a file operation failed.
void Check(int error) {
  if (error != platform::kDosOk) platform::IoError(error, PathAsTyped(doorState.playerPath));
}

std::int64_t RecordOffset() {
  return static_cast<std::int64_t>(kPlayerRecordSize) * dropInfo.recordNumber;
}

int OpenRecord(platform::DosFile& file) {
  if (int error = file.Open(doorState.playerPath, platform::DosFile::Mode::kReadWrite)) {
    return error;
  }
  return file.Seek(RecordOffset());
}

// Reads the record at the open file's position: one that is not wholly in
// the file gives 100.
int ReadRecord(platform::DosFile& file, PlayerRecord* record) {
  std::int64_t size = 0;
  if (int error = file.Size(&size)) return error;
  if (RecordOffset() + static_cast<std::int64_t>(kPlayerRecordSize) > size) {
    return platform::kDiskReadError;
  }
  return file.ReadExact(record->bytes.data(), record->bytes.size());
}

// Gold and bank as the file holds them, where they differ from what this
// door last read or wrote: someone else's change, which playerRecord takes
// on as a difference added (wrapping, as the fields do).
void TakeChangesFrom(const PlayerRecord& onDisk) {
  auto add = [](std::int32_t a, std::int32_t b, std::int32_t c) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b) -
                                     static_cast<std::uint32_t>(c));
  };
  if (onDisk.gold() != storedPlayerRecord.gold()) {
    playerRecord.SetGold(add(playerRecord.gold(), onDisk.gold(), storedPlayerRecord.gold()));
  }
  if (onDisk.bank() != storedPlayerRecord.bank()) {
    playerRecord.SetBank(add(playerRecord.bank(), onDisk.bank(), storedPlayerRecord.bank()));
  }
  storedPlayerRecord.SetGold(onDisk.gold());
  storedPlayerRecord.SetBank(onDisk.bank());
}

}  // namespace

void LoadPlayer() {
  platform::DosFile file;
  Check(OpenRecord(file));
  PlayerRecord record;
  Check(file.ReadExact(record.bytes.data(), record.bytes.size()));
  Check(file.Close());
  playerRecord = record;
  storedPlayerRecord = record;
  playerLoaded = true;
}

int RereadPlayerRecord(PlayerRecord* onDisk) {
  platform::DosFile file;
  if (int error = OpenRecord(file)) return error;
  if (int error = ReadRecord(file, onDisk)) return error;
  if (playerLoaded) TakeChangesFrom(*onDisk);
  return file.Close();
}

int WritePlayerRecord() {
  platform::DosFile file;
  if (int error = OpenRecord(file)) return error;
  // Writing past the end would grow the host's file with a record it never
  // had; a record that is not wholly there is refused as on reading. The
  // record as it is on the disk is kept, so that a write cut short (a full
  // disk, a size limit) can be undone: the host's file keeps a whole
  // record, the old one, rather than half of each.
  PlayerRecord old;
  if (int error = ReadRecord(file, &old)) return error;
  if (playerLoaded) TakeChangesFrom(old);
  if (int error = file.Seek(RecordOffset())) return error;
  if (int error = file.Write(playerRecord.bytes.data(), playerRecord.bytes.size())) {
    // The bytes that did go out lie below the point where writing failed,
    // so writing the old ones over them succeeds as far as they go.
    if (file.Seek(RecordOffset()) == platform::kDosOk) {
      (void)file.Write(old.bytes.data(), old.bytes.size());
    }
    return error;
  }
  if (int error = file.Close()) return error;
  storedPlayerRecord = playerRecord;
  return platform::kDosOk;
}

void SavePlayer() {
  Check(WritePlayerRecord());
}

void SavePlayerOnAbort() {
  if (!playerLoaded) LoadPlayer();
  playerRecord.SetAbortResetA(0);
  playerRecord.SetAbortResetB(0);
  SavePlayer();
}

}  // namespace door
