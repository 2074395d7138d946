#include "door/player_record.h"

#include <cstdint>

#include "door/door_run.h"
#include "door/door_state.h"
#include "door/drop_file.h"
#include "platform/dos_files.h"

namespace door {

PlayerRecord playerRecord;
bool playerLoaded = false;

void ResetPlayerRecord() {
  playerRecord = PlayerRecord{};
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

void OpenRecord(platform::DosFile& file) {
  Check(file.Open(doorState.playerPath, platform::DosFile::Mode::kReadWrite));
  Check(file.Seek(RecordOffset()));
}

}  // namespace

void LoadPlayer() {
  platform::DosFile file;
  OpenRecord(file);
  PlayerRecord record;
  Check(file.ReadExact(record.bytes.data(), record.bytes.size()));
  Check(file.Close());
  playerRecord = record;
  playerLoaded = true;
}

void SavePlayer() {
  platform::DosFile file;
  OpenRecord(file);
  // Writing past the end would grow the host's file with a record it never
  // had; a record that is not wholly there is refused as on reading.
  std::int64_t size = 0;
  Check(file.Size(&size));
  if (RecordOffset() + static_cast<std::int64_t>(kPlayerRecordSize) > size) {
    Check(platform::kDiskReadError);
  }
  // The record as it is on the disk, so that a write cut short (a full
  // disk, a size limit) can be undone: the host's file keeps a whole
  // record, the old one, rather than half of each.
  PlayerRecord old;
  Check(file.ReadExact(old.bytes.data(), old.bytes.size()));
  Check(file.Seek(RecordOffset()));
  if (int error = file.Write(playerRecord.bytes.data(), playerRecord.bytes.size())) {
    // The bytes that did go out lie below the point where writing failed,
    // so writing the old ones over them succeeds as far as they go.
    if (file.Seek(RecordOffset()) == platform::kDosOk) {
      (void)file.Write(old.bytes.data(), old.bytes.size());
    }
    Check(error);
  }
  Check(file.Close());
}

void SavePlayerOnAbort() {
  if (!playerLoaded) LoadPlayer();
  playerRecord.SetAbortResetA(0);
  playerRecord.SetAbortResetB(0);
  SavePlayer();
}

}  // namespace door
