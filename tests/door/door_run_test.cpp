#include "door/door_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "door/input.h"
#include "door/output.h"
#include "kit_fixture.h"
#include "platform/dos_files.h"

namespace door::testing {
namespace {

class DoorRunTest : public KitTest {};

TEST_F(DoorRunTest, TooFewArgumentsShowTheUsageScreenAndNoCleanUp) {
  Args({"1"});
  WriteDrop(DropLines{});
  std::string before = ReadFile("INFO.1");
  doorState.programName = "MurkVale Church";
  int code = Run([] { DoorStart(); });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Said("**** One or more of the required param strings are missing!!!! ****"));
  EXPECT_TRUE(Said("MurkVale Church * C:\\GAME\\Directory"));
  EXPECT_EQ(ReadFile("INFO.1"), before);  // DoorEnd did not run
  EXPECT_GE(clock_.delayedMs(), 1500);
}

TEST_F(DoorRunTest, NodeTextThatIsNotANumberStopsAtOnce) {
  Args({"x1", dir_});
  int code = Run([] { DoorStart(); });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(LocalMessages().empty());
  EXPECT_FALSE(Exists("INFO.x1"));
}

TEST_F(DoorRunTest, NodeNumbersBeyondOneByteAreRefused) {
  for (const char* node : {"256", "-1", "$100"}) {
    Args({node, dir_});
    WriteDrop(DropLines{}, std::string("INFO.") + node);
    int code = Run([] { DoorStart(); });
    EXPECT_EQ(code, 0) << node;
    // Stopped before the kit's clean-up was installed: nothing written back.
    EXPECT_EQ(ReadFile(std::string("INFO.") + node), DropLines{}.Text()) << node;
    ResetDoorKit();
  }
}

TEST_F(DoorRunTest, NodeTextIsUsedAsTypedForTheDropFile) {
  WriteDrop(DropLines{}, "INFO.01");
  Args({"01", dir_});
  Run([] {
    DoorStart();
    EXPECT_EQ(doorState.nodeNumber, 1);
    EXPECT_EQ(doorState.infoPath.str().substr(doorState.infoPath.size() - 8), "\\INFO.01");
    platform::Halt(0);
  });
  EXPECT_FALSE(Said("The INFO.* file was ** NOT ** found!!!"));
}

// Reports name a host file as the sysop typed its directory: a Linux
// directory joined with '/', a DOS one as DOS writes it.
TEST(PathAsTyped, JoinsALinuxDirectoryWithASlash) {
  const struct {
    const char* built;
    const char* shown;
  } cases[] = {
      {"/bbs/game\\PLAYER.DAT", "/bbs/game/PLAYER.DAT"},
      {"/bbs/game/\\PLAYER.DAT", "/bbs/game/PLAYER.DAT"},  // typed with its slash
      {"e5\\PLAYER.DAT", "e5/PLAYER.DAT"},                 // relative
      {"PLAYER.DAT", "PLAYER.DAT"},                        // no directory
      {"C:\\GAME\\Directory\\PLAYER.DAT", "C:\\GAME\\Directory\\PLAYER.DAT"},
      {"GAME\\DIR\\PLAYER.DAT", "GAME\\DIR\\PLAYER.DAT"},
      {"C:PLAYER.DAT", "C:PLAYER.DAT"},
      {"C:GAME\\PLAYER.DAT", "C:GAME\\PLAYER.DAT"},
      {"\\PLAYER.DAT", "\\PLAYER.DAT"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathAsTyped(c.built), c.shown) << c.built;
}

TEST_F(DoorRunTest, ARuntimeErrorNamesThePlayerFileAsTheSysopTypedIt) {
  std::filesystem::remove(dir_ + "/PLAYER.DAT");
  WriteDrop(DropLines{});
  int code = Run([] {
    DoorStart();
    LoadPlayer();
  });
  EXPECT_EQ(code, 2);
  EXPECT_EQ(platform::RuntimeErrorReport(),
            "Runtime error 2: File not found (" + dir_ + "/PLAYER.DAT)");
}

TEST_F(DoorRunTest, NodeZeroReadsInfo0AndShowsNode1AfterStartUp) {
  WriteDrop(DropLines{}, "INFO.0");
  Args({"0", dir_});
  Run([] {
    DoorStart();
    EXPECT_EQ(doorState.nodeNumber, 1);
    // The status line was drawn during start-up, with node 0.
    EXPECT_NE(platform::Screen().RowText(25).find("Node 0 Local"), std::string::npos);
    platform::Halt(0);
  });
}

TEST_F(DoorRunTest, MinutesAreCappedAndWrittenBackAsWholeMinutesLeft) {
  struct Case {
    const char* minutes;
    int runSeconds;
    const char* written;
  } cases[] = {
      {"2000", 0, "1439"},  // 1440 minutes, a moment used
      {"1", 1, "0"},        // 59 seconds left
      {"2", 59, "1"},       // 61 seconds left
  };
  for (const Case& c : cases) {
    DropLines d;
    d.minutes = c.minutes;
    WriteDrop(d);
    Run([&] {
      DoorStart();
      if (std::string(c.minutes) == "2000") {
        EXPECT_EQ(dropInfo.minutesLeft, 86400);
      }
      clock_.AdvanceTicks(comms::SecondsToTicks(c.runSeconds));
      DoorEnd();
    });
    std::string info = ReadFile("INFO.1");
    EXPECT_NE(info.find(std::string("FAIRY NO\r\n") + c.written + "\r\n"), std::string::npos)
        << c.minutes << ": " << info;
    ResetDoorKit();
  }
}

TEST_F(DoorRunTest, NoMinutesLeftEndsTheVisitBeforeTheModuleShowsAnything) {
  // Less than nothing: expired at once, so the start-up box's own output
  // ends the visit.
  DropLines d;
  d.minutes = "-5";
  WriteDrop(d);
  bool returned = false;
  int code = Run([&] {
    DoorStart();
    returned = true;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(returned);
  EXPECT_TRUE(Said("(*** Time limit exceeded ***)"));
  EXPECT_EQ(Record(1)[155], 0);  // loaded, marked and saved by the stop
  EXPECT_NE(ReadFile("INFO.1").find("FAIRY NO\r\n0\r\n"), std::string::npos);

  // Nothing: expired one clock tick later, at the next output.
  d.minutes = "0";
  WriteDrop(d);
  ResetDoorKit();
  LocalMessages().clear();
  code = Run([&] {
    DoorStart();
    clock_.AdvanceTicks(1);
    DoorWrite("x");
    ADD_FAILURE() << "not reached";
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Said("(*** Time limit exceeded ***)"));
}

TEST_F(DoorRunTest, ALocalRunWithFossilNamesTheDriverButOpensNothing) {
  DropLines d;
  d.fossil = "FOSSIL";
  WriteDrop(d);
  Run([] {
    DoorStart();
    EXPECT_TRUE(doorState.localMode);
    EXPECT_EQ(doorState.driverName.str(), "Fossil");
    EXPECT_EQ(doorState.doorPort, nullptr);
    EXPECT_EQ(dropInfo.graphicsMode, 3);
    platform::Halt(0);
  });
}

TEST_F(DoorRunTest, PortNumbersAbove8StopButStillWriteTheDropFileBack) {
  for (const char* port : {"9", "12"}) {
    DropLines d;
    d.port = port;
    d.minutes = "10";
    auto& fake = Remote(d);  // a driver that would open, were it asked
    WriteDrop(d);
    LocalMessages().clear();
    int code = Run([] { DoorStart(); });
    EXPECT_EQ(code, 0) << "port " << port;
    EXPECT_TRUE(Said("De-initializing Async Handler!")) << "port " << port;
    EXPECT_NE(ReadFile("INFO.1").find("\r\n" + std::string(port) + "\r\n"), std::string::npos);
    // Nothing was opened, so there is no driver error to show.
    EXPECT_EQ(fake.CallCount("PortOpen"), 0) << "port " << port;
    EXPECT_EQ(doorState.doorPort, nullptr) << "port " << port;
    EXPECT_FALSE(Said("Async Structure was NOT initialized properly!")) << "port " << port;
  }
}

TEST_F(DoorRunTest, APortThatWillNotOpenEndsWithItsMessage) {
  DropLines d;
  d.port = "2";
  WriteDrop(d);
  int code = Run([] { DoorStart(); });  // no driver: the not-open table answers
  EXPECT_EQ(code, 0);
  ASSERT_GE(LocalMessages().size(), 2u);
  EXPECT_EQ(LocalMessages()[0], "");
  EXPECT_EQ(LocalMessages()[1], "Async Structure was NOT initialized properly!");
}

TEST_F(DoorRunTest, RemoteStartAndEndGoThroughThePortInOrder) {
  auto& fake = Remote();
  int code = Visit([&] {
    EXPECT_EQ(doorState.portIndex, 0);
    ASSERT_NE(doorState.doorPort, nullptr);
    EXPECT_EQ(doorState.doorPort->rxSize, 2048);
    EXPECT_EQ(doorState.doorPort->txSize, 2078);
    // DTR must stay up when the port closes.
    EXPECT_FALSE(comms::PortHasOptions(doorState.doorPort, 0x20));
    fake.calls.clear();
  });
  EXPECT_EQ(code, 0);
  std::vector<std::string> expected = {"PortBufferCounts", "PortFlush(output)", "PortRestoreState",
                                       "PortClose"};
  EXPECT_EQ(fake.calls, expected);
  EXPECT_EQ(platform::CurrentExitHandler(), nullptr);  // the kit's handler is gone
  // The initial colours, then the start-up box: a clear, black on red, and
  // the top border at column 22 of row 1.
  EXPECT_EQ(fake.sent.rfind("\x1b[0;37m\x1b[40m\x0c\x1b[0;30;41m\r\n\x1b[1;22f\xda", 0), 0u)
      << fake.sent.substr(0, 40);
}

TEST_F(DoorRunTest, BannerLinesFollowTheEnvironment) {
  struct Case {
    std::uint8_t dosMajor;
    std::uint8_t desqviewAl;
    std::uint8_t windowsAl;
    const char* extra;
  } cases[] = {
      {20, 0xFF, 0x00, "  Running in an OS/2 Dos Window  "},
      {6, 0x01, 0x00, "   Using Time Slicing Routines   "},
      {6, 0xFF, 0x03, "      Running under Windows      "},
      {0, 0xFF, 0x00, nullptr},
  };
  for (const Case& c : cases) {
    WriteDrop(DropLines{});
    pc::Services().dosMajor = c.dosMajor;
    pc::Services().desqviewAl = c.desqviewAl;
    pc::Services().windowsAl = c.windowsAl;
    Run([&] {
      DoorStart();
      // The box: top border on row 1, four credits, the optional line, bottom.
      EXPECT_EQ(platform::Screen().CellAt(22, 1).ch, 0xDA);
      EXPECT_EQ(platform::Screen().RowText(2).substr(22, 33), kBannerCredits[0]);
      EXPECT_EQ(platform::Screen().CellAt(22, c.extra ? 7 : 6).ch, 0xC0);
      if (c.extra) {
        EXPECT_EQ(platform::Screen().RowText(6).substr(22, 33), c.extra);
      }
      platform::Halt(0);
    });
    ResetDoorKit();
  }
}

TEST_F(DoorRunTest, BannerCreditsAreEach33Characters) {
  for (const char* line : kBannerCredits) EXPECT_EQ(std::string(line).size(), 33u) << line;
}

TEST_F(DoorRunTest, MissingDropFileStopsAndWritesTheInitialValues) {
  int code = Run([] { DoorStart(); });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Said("The INFO.* file was ** NOT ** found!!!"));
  EXPECT_EQ(ReadFile("INFO.1"),
            "0\r\n3\r\nRIP NO\r\nFAIRY NO\r\n0\r\n\r\n\r\n\r\n0\r\n0\r\n0\r\nINTERNAL\r\n\r\n"
            "CLEAN MODE OFF\r\n");
  EXPECT_EQ(ReadFile("PLAYER.DAT").substr(236, 236), Record(1));
}

// A drop file that cannot be written back at the end is reported with its
// file and DOS error, not as a missing one; the port is given back all the
// same. Alone, it ends the run with the kit's own exit code 0; after the
// record failed to be saved, that error stays the exit code and the first
// report, the drop file's following it.
TEST_F(DoorRunTest, AFailingDropFileWriteStillGivesThePortBack) {
  const std::string drop = "Runtime error 5: File access denied (" + dir_ + "\\INFO.1)";
  const std::string record = "Runtime error 5: File access denied (" + dir_ + "/PLAYER.DAT)";
  for (bool recordFails : {false, true}) {
    SCOPED_TRACE(recordFails ? "the record failed first" : "the drop file alone");
    const std::string players = ReadFile("PLAYER.DAT");
    auto& fake = Remote();
    int code = Visit([&] {
      // The drop file becomes something that cannot be written.
      std::filesystem::remove(dir_ + "/INFO.1");
      std::filesystem::create_directory(dir_ + "/INFO.1");
      if (recordFails) {
        std::filesystem::remove(dir_ + "/PLAYER.DAT");
        std::filesystem::create_directory(dir_ + "/PLAYER.DAT");
      }
    });
    EXPECT_EQ(code, recordFails ? 5 : 0);
    EXPECT_TRUE(Said(drop));
    EXPECT_FALSE(Said("The INFO.* file was ** NOT ** found!!!"));
    EXPECT_EQ(platform::RuntimeErrorReport(), recordFails ? record + "\n" + drop : drop);
    EXPECT_TRUE(Said("De-initializing Async Handler!"));
    EXPECT_EQ(fake.CallCount("PortRestoreState"), 1);
    EXPECT_EQ(fake.CallCount("PortClose"), 1);
    EXPECT_EQ(platform::CurrentExitHandler(), nullptr);

    // The next case starts from the same files and a kit at rest.
    std::filesystem::remove_all(dir_ + "/INFO.1");
    std::filesystem::remove_all(dir_ + "/PLAYER.DAT");
    WriteFile("PLAYER.DAT", players);
    ResetDoorKit();
    comms::ResetPortLayer();
    comms::AnsiInit();
    platform::ResetExitChain();
    LocalMessages().clear();
  }
}

TEST_F(DoorRunTest, AnUnreadableDropFileIsNotOverwritten) {
  // A drop file that is there but cannot be read (here a directory) is the
  // host's: the stop must not replace it with the initial values.
  std::filesystem::create_directory(dir_ + "/INFO.1");
  int code = Run([] { DoorStart(); });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Said("The INFO.* file was ** NOT ** found!!!"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/INFO.1"));
}

TEST_F(DoorRunTest, NormalEndSavesTheRecordUntouchedAndClearsTheScreen) {
  WriteDrop(DropLines{});
  std::string before = ReadFile("PLAYER.DAT");
  int code = Visit([] { DoorWrite("hello"); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile("PLAYER.DAT"), before);
  EXPECT_EQ(platform::Screen().RowText(1), std::string(80, ' '));
}

}  // namespace
// Something in the drop file's place that is no drop file: each stops
// with the DOS error and a report naming the file, leaves it alone, and
// never waits on it or reads it without end.
TEST_F(DoorRunTest, ADropFileThatIsNoFileStopsWithItsErrorAndNamesIt) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    int code;
    const char* why;
  } cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, 5,
       "not a regular file but a FIFO"},
      {"a link to /dev/zero",
       [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }, 5,
       "not a regular file but a character device"},
      {"no line end in 70000 bytes",
       [](const std::string& p) { std::ofstream(p, std::ios::binary) << std::string(70000, 'x'); },
       100, "its 14 lines do not end within 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ + "/INFO.1");
    c.make(dir_ + "/INFO.1");
    platform::ResetExitChain();
    ResetDoorKit();
    int code = Run([] { DoorStart(); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(platform::RuntimeErrorReport(), "Runtime error " + std::to_string(c.code) + ": " +
                                                  platform::DosErrorText(c.code) + " (" + dir_ +
                                                  "\\INFO.1): " + c.why);
    EXPECT_EQ(platform::CurrentExitHandler(), nullptr);
    EXPECT_FALSE(std::filesystem::is_regular_file(dir_ + "/INFO.1") &&
                 std::filesystem::file_size(dir_ + "/INFO.1") != 70000)
        << "the drop file was written over";
  }
}

// A path cut at 255 characters would name another file: with a directory
// given as 249 characters (its backslash included), node 12's INFO.12
// would be read and written as node 1's INFO.1 (and PLAYER.DAT, longer
// still, as some other name). The first path that would be cut is refused.
TEST_F(DoorRunTest, APathThatWouldBeCutIsRefusedAndNothingIsReadOrWritten) {
  auto directoryOf = [this](std::size_t given) {
    std::string d = dir_ + "/";
    while (d.size() < given - 1) d += "d";
    std::filesystem::create_directories(d);
    std::filesystem::copy_file(dir_ + "/PLAYER.DAT", d + "/PLAYER.DAT");
    return d;
  };
  DropLines node1;
  node1.display = "Node One";

  const std::string longDir = directoryOf(249);
  std::ofstream(longDir + "/INFO.1", std::ios::binary) << node1.Text();
  Args({"12", longDir + "\\"});
  EXPECT_EQ(Run([] {
              DoorStart();
              LoadPlayer();
              DoorEnd();
            }),
            3);
  EXPECT_EQ(platform::RuntimeErrorReport(), "Runtime error 3: Path not found (" + longDir +
                                                "/PLAYER.DAT): longer than 255 characters");
  std::ifstream in(longDir + "/INFO.1", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), node1.Text());
  EXPECT_FALSE(std::filesystem::exists(longDir + "/INFO.12"));
  EXPECT_EQ(platform::CurrentExitHandler(), nullptr);

  // 255 characters, PLAYER.DAT's included, still fit.
  const std::string fits = directoryOf(245);
  std::ofstream(fits + "/INFO.1", std::ios::binary) << node1.Text();
  Args({"1", fits + "\\"});
  platform::ResetExitChain();
  ResetDoorKit();
  EXPECT_EQ(Run([] {
              DoorStart();
              LoadPlayer();
              DoorEnd();
            }),
            0);
  EXPECT_EQ(doorState.playerPath.size(), 255u);
  EXPECT_EQ(dropInfo.displayName.view(), "Node One");
}

}  // namespace door::testing
