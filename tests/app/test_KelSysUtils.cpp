// Tests of KelSysUtils, KelCrc16 and the platform stand-ins of app/platform.
#include <gtest/gtest.h>

#include <fstream>

#include "KelCrc16.h"
#include "KelSysUtils.h"
#include "app_test_support.h"
#include "vxllFormatSettings.h"
#include "vxTestTimeouts.h"

using namespace apptest;

namespace {

TEST(KelSysUtils, StringHelpers) {
  EXPECT_EQ(JoinWithSeparator("", "B", ", "), "B");
  EXPECT_EQ(JoinWithSeparator("A", "", ", "), "A");
  EXPECT_EQ(JoinWithSeparator("A", "B", ", "), "A, B");
  EXPECT_EQ(RemoveChars("a\"b\"c", "\"c"), "ab");
  EXPECT_EQ(FormatVersion(-1, 5), "");
  EXPECT_EQ(FormatVersion(51, 0), "51.0");
  EXPECT_EQ(FormatIndexKey(3, 4, "K"), "K3_4");
  EXPECT_EQ(LastPathComponent("C:\\DB\\"), "");
  EXPECT_EQ(LastPathComponent("LOCAL://Local server\\ALIAS"), "ALIAS");
  EXPECT_EQ(LastPathComponent("/tmp/db/P"), "P");
  EXPECT_EQ(LastPathComponent("plain"), "plain");
}

TEST(KelSysUtils, NumbersWithADecimalComma) {
  EXPECT_DOUBLE_EQ(StrToFloatComma("1,5", -1), 1.5);
  EXPECT_DOUBLE_EQ(StrToFloatComma("1.5", -1), -1);
  EXPECT_DOUBLE_EQ(StrToFloatComma("", 7), 7);
  EXPECT_EQ(StrToCurrencyComma("2,25", 0), 22500);
  EXPECT_EQ(StrToCurrencyComma("x", 99), 99);
  EXPECT_EQ(vxGlobalFormatSettings().DecimalSeparator, '.');  // put back
}

TEST(KelSysUtils, FormatValueByTypeTable) {
  const TvxFormatSettings& fs = vxGlobalFormatSettings();
  struct TCase {
    std::string Stored;
    int32_t Code;
    std::string Text;
    bool Result;
  } cases[] = {
      {"1,5", 30, vxFloatToStr(1.5, fs) + "%", true},
      {"1,5", 1030, vxFloatToStr(1.5, fs) + "%", true},
      {"1,5", 10, vxFloatToStr(1.5, fs), true},
      {"0", 50, "", true},
      {"0", 60, "Chybné datum", false},
      {"-3", 50, "Chybné datum", false},
      {"abc", 105, "Chybné datum", false},
      {"45000", 50, vxFormatDateTime("ddddd", 45000, fs), true},
      {"45000", 60, vxFormatDateTime("dddddd", 45000, fs), true},
      {"0", 51, "", true},
      {"0,5", 70, vxFormatDateTime("t", 0.5, fs), true},
      {"1", 80, "Ano", true},
      {"Ne", 80, "Ne", true},
      {"maybe", 80, "Chybná hodnota", true},
      {"1", 82, "Správně", true},
      {"0", 86, "Nesplněno", true},
      {"1", 87, "x", true},
      {"0", 87, "", true},
      {"", 60, "", true},
      {"4040204509", 50, "Chybné datum", false},  // outside the calendar
      {"1e300", 51, "Chybné datum", false},
      {"text", 999, "text", true},
  };
  for (const TCase& c : cases) {
    std::string text;
    EXPECT_EQ(FormatValueByType(c.Stored, c.Code, text), c.Result) << c.Stored << " " << c.Code;
    EXPECT_EQ(text, c.Text) << c.Stored << " " << c.Code;
  }
  std::string text;
  EXPECT_FALSE(FormatBooleanText("2", "Ne", "Ano", text));
  EXPECT_EQ(text, "Chybná hodnota");
  EXPECT_TRUE(FormatValueByType("1234,5", 40, text));
  EXPECT_NE(text.find("1,234.50"), std::string::npos) << text;
}

TEST(KelSysUtils, MessageBoxesCarryCaptionAndIcon) {
  TBoxes boxes;
  ShowError("e");
  ShowWarning("w");
  ShowInfo("i", 77);
  ASSERT_EQ(boxes.Items.size(), 3u);
  EXPECT_EQ(boxes.Items[0].Caption, "Upozornění");
  EXPECT_EQ(boxes.Items[0].Flags, kpMbIconError);
  EXPECT_EQ(boxes.Items[1].Caption, "Upozornění");
  EXPECT_EQ(boxes.Items[1].Flags, kpMbIconWarning);
  EXPECT_EQ(boxes.Items[2].Caption, "Oznámení");
  EXPECT_EQ(boxes.Items[2].Owner, 77);
}

TEST(KelSysUtils, ServerProgramFromTheRegistry) {
  std::string dir, file;
  {
    TRegistry registry;
    // No key: what an installation writes, the server beside this program.
    EXPECT_TRUE(ReadServerProgram(dir, file));
    EXPECT_EQ(dir, InstalledProgramFolder());
    EXPECT_EQ(file, "vxServer");
    EXPECT_EQ(ServerProgramPath(), InstalledProgramFolder() + "vxServer");
    auto key = registry.Key();
    // A key without "ProgramPath" registers no server program.
    key.SetText("ProgramFile", "vxServer");
    EXPECT_TRUE(ReadServerProgram(dir, file));
    EXPECT_EQ(dir, "");
    EXPECT_EQ(file, "vxServer");
    EXPECT_EQ(ServerProgramPath(), "");
    key.SetText("ProgramPath", "/opt/kelmora");
    EXPECT_TRUE(ReadServerProgram(dir, file));
    EXPECT_EQ(dir, "/opt/kelmora/");
    EXPECT_EQ(file, "vxServer");
    EXPECT_EQ(ServerProgramPath(), "/opt/kelmora/vxServer");
    key.SetText("ProgramFile", "srv");
    EXPECT_EQ(ServerProgramPath(), "/opt/kelmora/srv");
  }
  // Key paths never leave the registry root.
  EXPECT_EQ(kpLocalMachineKeyFile("\\..\\..\\etc\\x").find(".."), std::string::npos);
}

TEST(KelSysUtils, CopyFilesByMaskCountsCopiedFiles) {
  TTempDir tmp;
  const std::string src = tmp.Sub("src"), dst = tmp.Sub("dst");
  for (const char* n : {"A.vx1", "b.VX1", "c.txt"}) std::ofstream(src + "/" + n) << n;
  tmp.Sub("src/dir.vx1");
  std::ofstream(dst + "/A.vx1") << "old";
  EXPECT_EQ(CopyFilesByMask(src, dst, "*.vx1"), 2);
  std::ifstream in(dst + "/A.vx1");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "A.vx1");  // overwritten
  EXPECT_FALSE(kpFileExists(dst + "/c.txt"));
  EXPECT_EQ(CopyFilesByMask(src + "/nothere", dst, "*"), 0);
}

TEST(KelSysUtils, OpenDocumentReportsShellErrors) {
  TBoxes boxes;
  TTempDir tmp;
  EXPECT_EQ(OpenDocument(tmp.Path() + "/missing.exe", "", "", true, kpSwHide), 2);
  EXPECT_EQ(OpenDocument(tmp.Path() + "/nodir/x.exe", "", "", true, kpSwHide), 3);
  ASSERT_EQ(boxes.Items.size(), 2u);
  EXPECT_EQ(boxes.Items[0].Text, "Dokument nelze najít: " + tmp.Path() + "/missing.exe");
  EXPECT_EQ(boxes.Items[1].Text, "Chybná cesta k dokumentu: " + tmp.Path() + "/nodir/x.exe");
  // A program that starts answers 0. It gets none of this program's open
  // files: a table file held open here (with its lock) is free again for
  // others once this program closes it, while the started one still runs.
  const std::string held = tmp.Path() + "/vxTrans.cfg";
  std::ofstream(held) << "";
  TKpExclusiveFile file;
  ASSERT_TRUE(file.Open(held));
  const std::string script = tmp.Path() + "/run.sh";
  // Written aside and renamed, so the file is whole once it exists.
  std::ofstream(script) << "#!/bin/sh\necho \"$@\" > \"$PWD/started.part\" && mv \"$PWD/started.part\" \"$PWD/started\"\n"
                           "exec sleep 3\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  EXPECT_EQ(OpenDocument(script, "/NOSHOW /INTERACTIVE", tmp.Path() + "/", false, kpSwHide), 0);
  vxtest::WaitUntil([&] { return kpFileExists(tmp.Path() + "/started"); }, vxtest::kFarWait,
                    std::chrono::milliseconds(10));
  std::ifstream in(tmp.Path() + "/started");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "/NOSHOW /INTERACTIVE");
  file.Close();
  EXPECT_TRUE(kpCanOpenExclusive(held));
}

TEST(KelCrc16, TableIsTheXmodemTable) {
  const auto& t = KelCrc16Table();
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[1], 0x1021);
  EXPECT_EQ(t[255], 0x1EF0);
  uint16_t crc = 0;
  for (char c : std::string("123456789"))
    crc = static_cast<uint16_t>((crc << 8) ^ t[((crc >> 8) ^ static_cast<uint8_t>(c)) & 0xFF]);
  EXPECT_EQ(crc, 0x31C3);
}

}  // namespace
