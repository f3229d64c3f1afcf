/*
 * Exercises TQVTIniFile through its public reads and writes against real files in a TempDir,
 * checking the exact bytes that reach the disk after each change. The tests cover the parsing
 * rules, number and bool conversion, rereading after outside edits, and keeping Windows-1252,
 * UTF-8 or UTF-16 as found. They also cover what happens to read-only, full, broken, linked and
 * special files, and to writes held until a release. Several tests change process-wide state, such
 * as the desktop width override, the screen-made notes, held writes, the message log hook and the
 * descriptor limit; some of them set it back before they end. ScriptedMessageResponder captures
 * warning boxes, so the counts show that each trouble is reported once.
 */
#include "core/IniFile.h"

#include "core/Startup.h"
#include "platform/MessageBoxes.h"
#include "support/FullDisk.h"
#include "support/MessageLog.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using qvt::TQVTIniFile;
using qvt::test::TempDir;

namespace {
// A single non-ASCII character used to tell which encoding a file was read or written in: the
// expectations below show it as one byte in Windows-1252 and as two in UTF-8.
const QString kMicro = QString(QChar(0x00B5));
}

// Blanks around keys and values are dropped, but quotes keep the blanks inside them, so Label28Pre
// reads as two spaces, Z:, and a space. A key with nothing after '=' reads as empty, not as the
// default. When a key or a whole section appears twice (Dup/DUP, [Main]/[main]), only the first is
// seen, so Other in the later [main] is invisible and ReadSections lists Main once.
TEST(IniFile, ReadsCaseInsensitivelyTrimmedAndUnquoted)
{
    TempDir dir;
    const QString path = dir.WriteFile("a.ini", "; header comment\n"
                                                "[Main]\n"
                                                "  DeviceDriverName =  SIM  \n"
                                                "Label28Pre=\"  Z: \"\n"
                                                "Empty=\n"
                                                "Dup=first\n"
                                                "DUP=second\n"
                                                "[main]\n"
                                                "Other=later section\n");
    TQVTIniFile ini(path);
    EXPECT_TRUE(ini.Exists());
    EXPECT_EQ(ini.ReadString("MAIN", "devicedrivername", "x"), "SIM");
    EXPECT_EQ(ini.ReadString("Main", "Label28Pre", "x"), "  Z: ");
    EXPECT_EQ(ini.ReadString("Main", "Empty", "x"), "");
    EXPECT_EQ(ini.ReadString("Main", "dup", "x"), "first");
    EXPECT_EQ(ini.ReadString("Main", "Other", "x"), "x"); // the first of duplicate sections wins
    EXPECT_EQ(ini.ReadString("Nope", "Dup", "x"), "x");
    // ReadSection gives the key names in file order with the file's own spelling, not the spelling
    // asked for.
    EXPECT_EQ(ini.ReadSections(), QStringList({"Main"}));
    EXPECT_EQ(ini.ReadSection("MAIN"), QStringList({"DeviceDriverName", "Label28Pre", "Empty", "Dup"}));
    EXPECT_TRUE(ini.SectionExists("mAiN"));
    EXPECT_TRUE(ini.ValueExists("main", "EMPTY"));
    EXPECT_FALSE(ini.ValueExists("main", "Missing"));
}

// Each write goes to the file at once and leaves the rest alone: comments, blank lines, key order,
// the file's spelling of names, and the quotes around Height. A new key goes after the last key of
// its section, before any blank line. A new section goes at the end behind a blank line. Every
// line comes back with CRLF, although the source used LF.
TEST(IniFile, KeepsCommentsOrderAndSpellingOnWrite)
{
    TempDir dir;
    const QString path = dir.WriteFile("a.ini", "; settings\n"
                                                "[Main]\n"
                                                "Width=10\n"
                                                "; about height\n"
                                                "Height=\"20\"\n"
                                                "\n"
                                                "[Scan]\n"
                                                "Speed=1\n");
    TQVTIniFile ini(path);
    ini.WriteInteger("MAIN", "width", 11);
    ini.WriteString("Main", "Depth", "5");
    ini.WriteFloat("New", "Gain", 2.5);
    ini.WriteBool("Scan", "Fast", true);
    EXPECT_EQ(dir.ReadFile("a.ini"), QByteArray("; settings\r\n"
                                                "[Main]\r\n"
                                                "Width=11\r\n"
                                                "; about height\r\n"
                                                "Height=\"20\"\r\n"
                                                "Depth=5\r\n"
                                                "\r\n"
                                                "[Scan]\r\n"
                                                "Speed=1\r\n"
                                                "Fast=1\r\n"
                                                "\r\n"
                                                "[New]\r\n"
                                                "Gain=2.5\r\n"));
    // The quotes are stripped before conversion, so "20" reads as the number 20.
    EXPECT_EQ(ini.ReadInteger("Main", "Height", 0), 20);

    // DeleteKey takes only the Height line, not the comment above it. EraseSection removes the
    // header and every key of [Scan], leaving a single blank line between [Main] and [New].
    ini.DeleteKey("main", "HEIGHT");
    ini.EraseSection("scan");
    EXPECT_EQ(dir.ReadFile("a.ini"), QByteArray("; settings\r\n"
                                                "[Main]\r\n"
                                                "Width=11\r\n"
                                                "; about height\r\n"
                                                "Depth=5\r\n"
                                                "\r\n"
                                                "[New]\r\n"
                                                "Gain=2.5\r\n"));

    // A line break in a value would plant a key of its own.
    ini.WriteString("Main", "Note", "a\r\nInjected=1");
    EXPECT_FALSE(ini.ValueExists("Main", "Injected"));
    // The CR LF pair in the value comes back as two spaces; a fresh object reads the file, showing
    // that this is what reached the disk.
    EXPECT_EQ(TQVTIniFile(path).ReadString("Main", "Note", ""), "a  Injected=1");
}

// Matching ignores case for deletes too: DeleteKey drops both spellings of K in [A], and
// EraseSection removes [A] and [a] alike, so only [B] is left on disk.
TEST(IniFile, DeletingRemovesEveryDuplicate)
{
    TempDir dir;
    const QString path = dir.WriteFile("a.ini", "[A]\r\nK=1\r\nk=2\r\n[B]\r\nX=1\r\n[a]\r\nK=3\r\n");
    TQVTIniFile ini(path);
    ini.DeleteKey("A", "K");
    EXPECT_FALSE(ini.ValueExists("A", "K"));
    ini.EraseSection("A");
    EXPECT_FALSE(ini.SectionExists("A"));
    EXPECT_EQ(dir.ReadFile("a.ini"), QByteArray("[B]\r\nX=1\r\n"));
}

// Floats accept a comma or a point as the separator and blanks around the number. They reject
// grouping, inf, nan and hex floats, which give the default. Integers accept hex with 0x or $,
// reject decimals beyond the int range or with trailing text, and reject a comma.
TEST(IniFile, ReadsNumbersWithEitherSeparatorAndFallsBackOnBadText)
{
    TempDir dir;
    const QString path = dir.WriteFile("a.ini", "[N]\r\n"
                                                "Comma=2,5\r\nPoint=2.5\r\nBlanks= 2.5 \r\nExp=1e-3\r\n"
                                                "Text=abc\r\nGrouped=1.234,5\r\nInf=inf\r\nNan=nan\r\nHex=0x1p3\r\n"
                                                "Int=-42\r\nHexInt=0x1F\r\nDollar=$FF\r\nAllBits=0xFFFFFFFF\r\n"
                                                "Big=2147483648\r\nMin=-2147483648\r\nIntGarbage=12abc\r\n"
                                                "On=1\r\nOff=0\r\nWord=true\r\nMinusOne=-1\r\nTwo=2\r\n");
    TQVTIniFile ini(path);
    EXPECT_DOUBLE_EQ(ini.ReadFloat("N", "Comma", -1), 2.5);
    EXPECT_DOUBLE_EQ(ini.ReadFloat("N", "Point", -1), 2.5);
    EXPECT_DOUBLE_EQ(ini.ReadFloat("N", "Blanks", -1), 2.5);
    EXPECT_DOUBLE_EQ(ini.ReadFloat("N", "Exp", -1), 1e-3);
    for (const char* key : {"Text", "Grouped", "Inf", "Nan", "Hex", "Missing"})
        EXPECT_EQ(ini.ReadFloat("N", key, -1), -1) << key;

    EXPECT_EQ(ini.ReadInteger("N", "Int", 0), -42);
    EXPECT_EQ(ini.ReadInteger("N", "HexInt", 0), 31);
    EXPECT_EQ(ini.ReadInteger("N", "Dollar", 0), 255);
    // Hex is taken as a 32-bit pattern: all bits set reads as -1 rather than falling back.
    EXPECT_EQ(ini.ReadInteger("N", "AllBits", 0), -1);
    // One past the largest int, written in decimal, gives the default, while the smallest int
    // itself is accepted.
    EXPECT_EQ(ini.ReadInteger("N", "Big", 7), 7);
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit an int.
    EXPECT_EQ(ini.ReadInteger("N", "Min", 7), -2147483647 - 1);
    EXPECT_EQ(ini.ReadInteger("N", "IntGarbage", 7), 7);
    EXPECT_EQ(ini.ReadInteger("N", "Comma", 7), 7);

    EXPECT_TRUE(ini.ReadBool("N", "On", false));
    EXPECT_FALSE(ini.ReadBool("N", "Off", true));
    // Any number but 0 is on: a switch written as -1 (true of older programs) or 2 is on.
    EXPECT_TRUE(ini.ReadBool("N", "MinusOne", false));
    EXPECT_TRUE(ini.ReadBool("N", "Two", false));
    // A word such as true is not a bool here at all: the default comes back, whichever it is.
    EXPECT_TRUE(ini.ReadBool("N", "Word", true));
    EXPECT_FALSE(ini.ReadBool("N", "Word", false));

    // 0.1 is stored as the short text 0.1 and reads back as exactly the same double.
    ini.WriteFloat("N", "Written", 0.1);
    EXPECT_TRUE(dir.ReadFile("a.ini").contains("\r\nWritten=0.1\r\n"));
    EXPECT_EQ(ini.ReadFloat("N", "Written", 0), 0.1);
}

// Every read notices outside changes: an in-place rewrite that keeps size and time, a removal
// followed by a rename, and the file vanishing altogether.
TEST(IniFile, PicksUpEditsMadeOutsideTheProgram)
{
    TempDir dir;
    const QString path = dir.WriteFile("a.ini", "[S]\r\nStep=10\r\n");
    TQVTIniFile ini(path);
    EXPECT_EQ(ini.ReadInteger("S", "Step", 0), 10);

    dir.WriteFile("a.ini", "[S]\r\nStep=11\r\n"); // same size, same moment, in place
    EXPECT_EQ(ini.ReadInteger("S", "Step", 0), 11);

    // Another program's atomic rewrite.
    dir.WriteFile("b.ini", "[S]\r\nStep=123\r\n");
    // After the remove and rename, a different file stands under the same path; the next read must
    // still pick up its 123.
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::rename(dir.Path() + "b.ini", path));
    EXPECT_EQ(ini.ReadInteger("S", "Step", 0), 123);

    // Our write keeps the other program's edit of another key.
    dir.WriteFile("a.ini", "[S]\r\nStep=123\r\nSpeed=4\r\n");
    // The write starts from the text now on disk, not from the object's earlier copy, so Speed=4,
    // added behind the object's back, survives.
    ini.WriteInteger("S", "Step", 124);
    EXPECT_EQ(dir.ReadFile("a.ini"), QByteArray("[S]\r\nStep=124\r\nSpeed=4\r\n"));

    ASSERT_TRUE(QFile::remove(path));
    // Once the file is gone, Exists is false and reads give defaults rather than the last content
    // read.
    EXPECT_FALSE(ini.Exists());
    EXPECT_EQ(ini.ReadInteger("S", "Step", -1), -1);
}

TEST(IniFile, KeepsTheEncodingTheFileWasReadIn)
{
    TempDir dir;
    // Windows-1252: the micro sign is the single byte 0xB5.
    const QString legacy = dir.WriteFile("legacy.ini", "[Unit]\r\nName=\xB5m\r\n");
    TQVTIniFile ini(legacy);
    EXPECT_EQ(ini.ReadString("Unit", "Name", ""), kMicro + "m");
    // The key added by the object is encoded in Windows-1252 too, so its micro sign is the single
    // byte 0xB5, matching Name.
    ini.WriteString("Unit", "Other", kMicro + "V");
    EXPECT_EQ(dir.ReadFile("legacy.ini"), QByteArray("[Unit]\r\nName=\xB5m\r\nOther=\xB5V\r\n"));

    // A character Windows-1252 lacks switches the file to UTF-8 instead of losing it.
    const QString omega = QString(QChar(0x03A9));
    ini.WriteString("Unit", "R", omega);
    // On the switch every line is re-encoded, so the earlier single bytes 0xB5 become the two-byte
    // UTF-8 form C2 B5.
    EXPECT_EQ(dir.ReadFile("legacy.ini"), QByteArray("[Unit]\r\nName=\xC2\xB5m\r\nOther=\xC2\xB5V\r\nR=\xCE\xA9\r\n"));
    // The rewritten file carries no byte order mark, yet fresh objects read it back as UTF-8.
    EXPECT_EQ(TQVTIniFile(legacy).ReadString("Unit", "Name", ""), kMicro + "m");
    EXPECT_EQ(TQVTIniFile(legacy).ReadString("Unit", "R", ""), omega);

    // UTF-8 stays UTF-8.
    const QString modern = dir.WriteFile("modern.ini", "[Unit]\nName=\xC2\xB5m\n");
    TQVTIniFile utf8(modern);
    EXPECT_EQ(utf8.ReadString("Unit", "Name", ""), kMicro + "m");
    utf8.WriteString("Unit", "Other", kMicro + "V");
    EXPECT_EQ(dir.ReadFile("modern.ini"), QByteArray("[Unit]\r\nName=\xC2\xB5m\r\nOther=\xC2\xB5V\r\n"));

    // New files are Windows-1252, bytes 0x80..0x9F included.
    TQVTIniFile fresh(dir.Path() + "new.ini");
    // The expected bytes put the third character at 0x80, a byte Latin-1 leaves to control codes,
    // so this tells Windows-1252 apart from Latin-1.
    fresh.WriteString("Unit", "Name", kMicro + "m " + QChar(0x20AC));
    EXPECT_EQ(dir.ReadFile("new.ini"), QByteArray("[Unit]\r\nName=\xB5m \x80\r\n"));
}

// A file that starts with a UTF-16 byte order mark, in either byte order, is decoded as UTF-16 and
// written back the same way, mark included.
TEST(IniFile, UnicodeFilesWithAByteOrderMarkStayUtf16)
{
    // Puts each 16-bit unit as two bytes in the chosen order behind the matching mark: FF FE for
    // little-endian, FE FF for big-endian.
    const auto utf16 = [](const QString& text, bool littleEndian) {
        QByteArray bytes = littleEndian ? QByteArray("\xFF\xFE", 2) : QByteArray("\xFE\xFF", 2);
        for (const QChar c : text) {
            const char hi = char(c.unicode() >> 8);
            const char lo = char(c.unicode() & 0xFF);
            bytes += littleEndian ? QByteArray{&lo, 1} + QByteArray{&hi, 1} : QByteArray{&hi, 1} + QByteArray{&lo, 1};
        }
        return bytes;
    };
    // 0x0A0A holds two LF bytes: a byte-wise reader would split lines there.
    const QString odd = QString(QChar(0x0A0A));
    const QString before = "; edited in Notepad\r\n[Unit]\r\nName=" + kMicro + "m\r\nTag=" + odd + "\r\n";
    for (const bool littleEndian : {true, false}) {
        TempDir dir;
        const QString path = dir.WriteFile("u.ini", utf16(before, littleEndian));
        TQVTIniFile ini(path);
        EXPECT_EQ(ini.ReadString("Unit", "Name", ""), kMicro + "m");
        EXPECT_EQ(ini.ReadString("Unit", "Tag", ""), odd);
        ini.WriteString("Unit", "Other", kMicro + "V");
        // The whole file must equal the old text plus one CRLF line in the same byte order, with
        // the leading comment line kept.
        EXPECT_EQ(dir.ReadFile("u.ini"), utf16(before + "Other=" + kMicro + "V\r\n", littleEndian)) << littleEndian;
        EXPECT_EQ(TQVTIniFile(path).ReadString("Unit", "Other", ""), kMicro + "V");
    }

    // A broken file (an odd number of bytes, a lone surrogate) is read, but
    // never written over.
    TempDir dir;
    // The first case appends one stray byte to an even-length file. The second places 00 D8 where
    // a character belongs, a high surrogate with no low one after it. mid(2) strips the second
    // mark so the tail follows the bad unit directly. Either way, the write must leave the bytes
    // as they were.
    for (const QByteArray& broken :
         {utf16("[Unit]\r\nName=x\r\n", true) + 'y',
          utf16("[Unit]\r\nName=", true) + QByteArray("\x00\xD8", 2) + utf16("x\r\n", true).mid(2)}) {
        const QString path = dir.WriteFile("broken.ini", broken);
        TQVTIniFile ini(path);
        EXPECT_EQ(ini.ReadString("Unit", "Missing", "def"), "def");
        ini.WriteString("Unit", "Other", "1");
        EXPECT_EQ(dir.ReadFile("broken.ini"), broken);
    }
}

// A missing file reads as empty: no sections, and the default for every value.
TEST(IniFile, MissingOrGarbledFilesGiveDefaults)
{
    TempDir dir;
    TQVTIniFile missing(dir.Path() + "none.ini");
    EXPECT_FALSE(missing.Exists());
    EXPECT_EQ(missing.ReadString("Main", "Key", "def"), "def");
    EXPECT_EQ(missing.ReadFloat("Main", "Key", 1.5), 1.5);
    EXPECT_TRUE(missing.ReadSections().isEmpty());
    EXPECT_TRUE(missing.ReadSection("Main").isEmpty());

    // A fixed head of malformed lines followed by 2000 bytes from a loop pattern; reads must still
    // give the default and invent no Main section.
    static const char kHead[] = "\x00\xFF\xFE[\x01=\x02\n=novalue\n[unterminated\nkey\n\xC3(\n";
    QByteArray garbage(kHead, sizeof kHead - 1);
    for (int i = 0; i < 2000; ++i)
        garbage += char((i * 7919) % 256);
    TQVTIniFile garbled(dir.WriteFile("garbage.ini", garbage));
    EXPECT_EQ(garbled.ReadInteger("Main", "Key", 3), 3);
    EXPECT_FALSE(garbled.SectionExists("Main"));

    // A file cut off in the middle of its last line still gives what is there.
    TQVTIniFile truncated(dir.WriteFile("cut.ini", "[Main]\r\nKey=12\r\nOther=3"));
    EXPECT_EQ(truncated.ReadInteger("Main", "Key", 0), 12);
    EXPECT_EQ(truncated.ReadInteger("Main", "Other", 0), 3);

    // Writes that cannot reach the disk are dropped without harm.
    TQVTIniFile nowhere(dir.Path() + "no/such/dir/x.ini");
    nowhere.WriteString("Main", "Key", "1");
    EXPECT_EQ(nowhere.ReadString("Main", "Key", "def"), "def");
    // A directory standing where the file should be is neither written into nor replaced: it is
    // still a directory afterwards.
    ASSERT_TRUE(QDir().mkpath(dir.Path() + "folder.ini"));
    TQVTIniFile folder(dir.Path() + "folder.ini");
    folder.WriteString("Main", "Key", "1");
    EXPECT_EQ(folder.ReadString("Main", "Key", "def"), "def");
    EXPECT_TRUE(QFileInfo(dir.Path() + "folder.ini").isDir());
}

// ReadFormPosLeft caps a left edge at the desktop width minus 30: on 1280 px, 1400 becomes 1250.
// The default is capped the same way (2000 gives 1250), while a negative left stays as it is.
TEST(IniFile, FormPosLeftStaysOnTheDesktop)
{
    TempDir dir;
    TQVTIniFile ini(dir.WriteFile("a.ini", "[Wide]\r\nFormPosLeft=1400\r\n[Left]\r\nFormPosLeft=-50\r\n"
                                           "[Fits]\r\nFormPosLeft=100\r\n"));
    // The override holds for every object, so it is set back to 0 at the end of the test.
    TQVTIniFile::SetDesktopWidthForTests(1280);
    EXPECT_EQ(ini.ReadFormPosLeft("Wide", 0), 1250);
    EXPECT_EQ(ini.ReadFormPosLeft("Left", 0), -50);
    EXPECT_EQ(ini.ReadFormPosLeft("Fits", 0), 100);
    EXPECT_EQ(ini.ReadFormPosLeft("Missing", 2000), 1250);
    TQVTIniFile::SetDesktopWidthForTests(0);
}

// Three reader threads share the writing object and a fourth reads through a second object on the
// same path. Each must see Count never go backwards and never pass kWrites, with the section
// always there, so no reader may catch a half-written file.
TEST(IniFile, ConcurrentReadersSeeWholeWrites)
{
    TempDir dir;
    const QString path = dir.WriteFile("a.ini", "; shared\r\n[Stepper]\r\nCount=0\r\nTwin=0\r\n");
    TQVTIniFile ini(path);
    TQVTIniFile otherObject(path);
    constexpr int kWrites = 60;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};

    // last holds the highest value seen, so a drop counts as a failure. The default -1 is below
    // the starting 0, so a read that misses the key counts as one too.
    auto reader = [&](const TQVTIniFile& file) {
        int last = 0;
        while (!done.load()) {
            const int value = file.ReadInteger("Stepper", "Count", -1);
            if (value < last || value > kWrites || !file.SectionExists("Stepper"))
                ++failures;
            last = std::max(last, value);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back(reader, std::cref(ini));
    threads.emplace_back(reader, std::cref(otherObject));
    std::thread writer([&] {
        for (int i = 1; i <= kWrites; ++i) {
            ini.WriteInteger("Stepper", "Count", i);
            // The lower-case names must land on the existing Twin key rather than add a second
            // one.
            ini.WriteInteger("stepper", "twin", i);
        }
    });
    writer.join();
    // Set only once the writer has joined, so the readers check through every write.
    done = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(otherObject.ReadInteger("Stepper", "Count", -1), kWrites);
    // The final file keeps the comment and the file's spelling of Twin.
    EXPECT_EQ(dir.ReadFile("a.ini"), QByteArray("; shared\r\n[Stepper]\r\nCount=60\r\nTwin=60\r\n"));
}

// A read-only file is never changed: three failing writes bring one warning box, and the file
// keeps its bytes, its inode and its lack of write bits.
TEST(IniFile, AWriteThatCannotBeMadeIsToldOnceAndAReadOnlyFileStaysAsItIs)
{
    qvt::ScriptedMessageResponder boxes;
    TempDir dir;
    const QByteArray original = "[Main]\r\nDDEServerOn=0\r\n";
    const QString path = dir.WriteFile("readonly.ini", original);
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    // The directory is writable, so renaming a new file over this one would succeed despite its
    // mode; an unchanged inode shows that did not happen.
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
    {
        TQVTIniFile ini(path);
        ini.WriteBool("Main", "DDEServerOn", true);
        ini.WriteInteger("Main", "FormWidth", 800);
        ini.DeleteKey("Main", "DDEServerOn");
        // One box naming the file and why; the rest only goes to the log.
        ASSERT_EQ(boxes.Texts().size(), 1);
        EXPECT_EQ(boxes.Kinds().front(), qvt::MsgKind::Warning);
        EXPECT_EQ(boxes.LastText(), "Settings file " + path + " cannot be written: the file is read-only");
        // The failed writes leave no trace in memory either: DDEServerOn still reads 0, so the
        // default true is not taken.
        EXPECT_FALSE(ini.ReadBool("Main", "DDEServerOn", true));
    }
    // Untouched, also for root, whom the system would let replace it.
    EXPECT_EQ(dir.ReadFile("readonly.ini"), original);
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther), 0);

    // A file that cannot be written for another reason is told once as well.
    TQVTIniFile nowhere(dir.Path() + "missing/folder/qvt.ini");
    boxes.Clear();
    nowhere.WriteString("Main", "A", "1");
    nowhere.WriteString("Main", "B", "2");
    ASSERT_EQ(boxes.Texts().size(), 1);
    EXPECT_TRUE(
        boxes.LastText().startsWith("Settings file " + dir.Path() + "missing/folder/qvt.ini cannot be written: "));
}

// FullDisk makes the writes to this path fail with ENOSPC. Four different changes must leave the
// file byte for byte as it was and no hidden file beside it, and must bring one box and no log
// line.
TEST(IniFile, AFullDiskLeavesTheSettingsFileByteForByteAndIsToldOnce)
{
    qvt::ScriptedMessageResponder boxes;
    QStringList logged;
    // Collects log lines, so the test can tell a repeated trouble, which stays silent, from a new
    // one, which is logged once.
    qvt::SetMessageLog([&logged](const QString& line) { logged << line; });
    TempDir dir;
    const QByteArray original = "; the operator's settings\r\n[Main]\r\nDeviceDriverName=SIM\r\n"
                                "[Feedback]\r\nSet1=0.5\r\n";
    const QString path = dir.WriteFile("full.ini", original);
    {
        TQVTIniFile ini(path);
        // The predicate limits the fault to writes aimed at this settings file.
        const qvt::test::FullDisk full([path](const QString& written) { return written == path; });
        ini.WriteString("Main", "FormWidth", "800");
        ini.WriteInteger("Main", "FormHeight", 600);
        ini.DeleteKey("Main", "DeviceDriverName");
        ini.EraseSection("Feedback");
        EXPECT_EQ(dir.ReadFile("full.ini"), original);
        EXPECT_TRUE(qvt::test::HiddenFiles(dir.Path()).isEmpty()) << "a temporary file was left";
        ASSERT_EQ(boxes.Texts().size(), 1);
        EXPECT_EQ(boxes.LastText(),
                  "Settings file " + path + " cannot be written: " + QString::fromLocal8Bit(strerror(ENOSPC)));
        EXPECT_TRUE(logged.isEmpty()) << "the same trouble again is neither shown nor logged";
        // The failed delete did not take DeviceDriverName from memory either: it still reads SIM.
        EXPECT_EQ(ini.ReadString("Main", "DeviceDriverName", ""), "SIM");

        // Another kind of trouble with the same file goes to the log, once.
        ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner));
        ini.WriteString("Main", "FormWidth", "801");
        ini.WriteString("Main", "FormWidth", "802");
        EXPECT_EQ(boxes.Texts().size(), 1);
        EXPECT_EQ(logged.size(), 1);
        // Write permission comes back before the scope ends, because the file is written again
        // below.
        ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    }
    // Clears the hook, whose lambda refers to the local list logged.
    qvt::SetMessageLog({});
    // Room on the disk again: the write lands, everything else kept.
    TQVTIniFile ini(path);
    ini.WriteString("Main", "FormWidth", "800");
    EXPECT_EQ(dir.ReadFile("full.ini"),
              "; the operator's settings\r\n[Main]\r\nDeviceDriverName=SIM\r\nFormWidth=800\r\n"
              "[Feedback]\r\nSet1=0.5\r\n");
    EXPECT_TRUE(qvt::test::HiddenFiles(dir.Path()).isEmpty());
}

// A disk that takes the data and then refuses its flush (EIO from a network
// share or a dying disk) has not stored it: the change is told, not announced
// as saved, and the old file stays as it was.
TEST(IniFile, AFlushTheDiskRefusesIsToldAndTheOldFileStays)
{
    qvt::ScriptedMessageResponder boxes;
    TempDir dir;
    const QByteArray original = "[Main]\r\nFormWidth=640\r\n";
    const QString path = dir.WriteFile("flush.ini", original);
    {
        TQVTIniFile ini(path);
        // FailingFlush makes flushing the written data fail with EIO. The write must be reported
        // once, the file must keep its old bytes, and no hidden file may be left.
        const qvt::test::FailingFlush failing(EIO);
        ini.WriteInteger("Main", "FormWidth", 800);
        EXPECT_EQ(dir.ReadFile("flush.ini"), original);
        EXPECT_TRUE(qvt::test::HiddenFiles(dir.Path()).isEmpty()) << "a temporary file was left";
        ASSERT_EQ(boxes.Texts().size(), 1);
        EXPECT_EQ(boxes.LastText(),
                  "Settings file " + path + " cannot be written: " + QString::fromLocal8Bit(strerror(EIO)));
    }
    // With the fault gone, a fresh object writes normally.
    TQVTIniFile ini(path);
    ini.WriteInteger("Main", "FormWidth", 800);
    EXPECT_EQ(dir.ReadFile("flush.ini"), "[Main]\r\nFormWidth=800\r\n");
}

// A settings file kept as a link to a shared one (several set-ups, one file)
// stays a link: the shared file takes the change, where every set-up sees it.
// A hand-edited file with tabs in it is settings text like any other.
TEST(IniFile, ALinkedSettingsFileStaysALinkAndAHandEditedOneWithTabsIsWritten)
{
    qvt::ScriptedMessageResponder boxes;
    TempDir dir;
    const QString shared = dir.WriteFile("shared.ini", "[Main]\r\nFormWidth=640\r\n");
    const QString link = dir.Path() + "user.ini";
    // The link target is relative, so user.ini points at shared.ini in the same directory.
    ASSERT_EQ(::symlink("shared.ini", QFile::encodeName(link).constData()), 0);
    {
        // Writing through the link must change shared.ini and leave user.ini a symbolic link, not
        // a regular file holding a copy.
        TQVTIniFile ini(link);
        ini.WriteInteger("Main", "FormWidth", 800);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(link).constData(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a copy";
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), shared);
    EXPECT_EQ(dir.ReadFile("shared.ini"), "[Main]\r\nFormWidth=800\r\n");
    EXPECT_EQ(TQVTIniFile(shared).ReadInteger("Main", "FormWidth", 0), 800);

    // A tab before the key counts as a blank: the key reads as FormWidth, and the file is taken as
    // settings text, so the write goes ahead with no box.
    const QString edited = dir.WriteFile("edited.ini", "[Main]\r\n\tFormWidth=640\r\n");
    {
        TQVTIniFile ini(edited);
        EXPECT_EQ(ini.ReadInteger("Main", "FormWidth", 0), 640);
        ini.WriteInteger("Main", "FormHeight", 480);
    }
    EXPECT_EQ(TQVTIniFile(edited).ReadInteger("Main", "FormHeight", 0), 480);
    EXPECT_TRUE(dir.ReadFile("edited.ini").startsWith("[Main]\r\n\tFormWidth=640\r\n"));
    EXPECT_TRUE(boxes.Texts().isEmpty()) << boxes.Texts().join('\n').toStdString();
}

TEST(IniFile, AFileThatIsNoSettingsTextIsNeverRewrittenAndAPipeOrDeviceIsCalledWhatItIs)
{
    qvt::ScriptedMessageResponder boxes;
    TempDir dir;
    // Random bytes where the settings were: read as none, kept for recovery.
    QByteArray noise;
    // 6000 loop-generated bytes: reads give defaults, and the two writes bring one box saying the
    // file holds no settings text.
    for (int i = 0; i < 6000; ++i)
        noise += char((i * 7919 + 13) % 256);
    const QString noisePath = dir.WriteFile("noise.ini", noise);
    {
        TQVTIniFile ini(noisePath);
        EXPECT_EQ(ini.ReadString("Main", "DeviceDriverName", "none"), "none");
        ini.WriteInteger("MainForm", "FormPosLeft", 10);
        ini.WriteInteger("MainForm", "FormPosTop", 10);
        EXPECT_EQ(dir.ReadFile("noise.ini"), noise);
        ASSERT_EQ(boxes.Texts().size(), 1);
        EXPECT_EQ(boxes.LastText(), "Settings file " + noisePath +
                                        " cannot be written: it holds no settings text, so it is left as it is");
    }

    // A pipe or a link to a device as the main settings file is the one a
    // start takes, and the operator learns what it is, once.
    ASSERT_TRUE(QDir().mkpath(dir.Path() + "ini"));
    const QString fifo = dir.Path() + "ini/qvt.ini";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // ResolveSettingsFile returns the FIFO under the ini folder for qvt and the device link beside
    // it for zero; these are the paths given to the objects below.
    EXPECT_EQ(qvt::ResolveSettingsFile(dir.Path(), "qvt"), fifo);
    const QString zero = dir.Path() + "zero.ini";
    ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(zero).constData()), 0);
    EXPECT_EQ(qvt::ResolveSettingsFile(dir.Path(), "zero"), zero);
    boxes.Clear();
    {
        TQVTIniFile pipe(fifo);
        TQVTIniFile device(zero);
        // Every read must give the default at once: a plain open of a FIFO for reading blocks
        // until a writer appears, and /dev/zero never ends.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(pipe.ReadString("Main", "DeviceDriverName", "QVT"), "QVT");
            EXPECT_EQ(device.ReadString("Main", "DeviceDriverName", "QVT"), "QVT");
        }
        pipe.WriteString("Main", "Key", "1");
        device.WriteString("Main", "Key", "1");
        // Boxes other tests' files posted may arrive meanwhile: only these files' count.
        const auto ours = [&boxes, &dir] { return boxes.Texts().filter(dir.Path()); };
        // The boxes arrive only while events are pumped, so PumpUntil runs until both are in. The
        // second call pumps a little longer with a condition that never holds, giving a duplicate
        // the chance to show up before the list is compared.
        ASSERT_TRUE(qvt::test::PumpUntil([&ours] { return ours().size() >= 2; }));
        qvt::test::PumpUntil([] { return false; }, 50);
        EXPECT_EQ(ours(),
                  QStringList({"Settings file " + fifo +
                                   " refused: it is a pipe (FIFO), no settings file; it is neither read nor written.",
                               "Settings file " + zero +
                                   " refused: it is a device, no settings file; it is neither read nor written."}));
    }
    struct stat st {};
    // Neither special file was replaced: the FIFO is still a FIFO, and zero.ini is still a link.
    ASSERT_EQ(::lstat(QFile::encodeName(fifo).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::lstat(QFile::encodeName(zero).constData(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(IniFile, APlaceTheScreenMadeIsNotWrittenOverTheStoredOne)
{
    TempDir dir;
    TQVTIniFile ini(dir.WriteFile("places.ini", "[Tool]\r\nFormPosLeft=1640\r\nFormPosTop=930\r\n"
                                                "[Other]\r\nFormLeft=1644\r\nFormTop=20\r\n"));
    // An 800 px screen cuts the left edge, then the window is moved wholly onto it.
    TQVTIniFile::SetDesktopWidthForTests(800);
    // On an 800 px desktop the stored 1640 is capped to 800 - 30 = 770.
    EXPECT_EQ(ini.ReadFormPosLeft("Tool", 0), 770);
    TQVTIniFile::SetDesktopWidthForTests(0);
    // The notes record that the screen moved the left edge (true) from 770 to 560 and the top
    // (false) from 930 to 400. Writing 770, then 560 and 400 into [Tool] leaves the stored 1640
    // and 930.
    TQVTIniFile::NoteScreenMadePlace(true, 770, 560);
    TQVTIniFile::NoteScreenMadePlace(false, 930, 400);
    ini.WriteInteger("Tool", "FormPosLeft", 770);
    ini.WriteInteger("Tool", "FormPosLeft", 560);
    ini.WriteInteger("Tool", "FormPosTop", 400);
    EXPECT_EQ(ini.ReadInteger("Tool", "FormPosLeft", 0), 1640);
    EXPECT_EQ(ini.ReadInteger("Tool", "FormPosTop", 0), 930);
    // The move was only the screen's for the place it was made from.
    ini.WriteInteger("Other", "FormLeft", 560);
    ini.WriteInteger("Other", "FormTop", 400);
    EXPECT_EQ(ini.ReadInteger("Other", "FormLeft", 0), 560);
    EXPECT_EQ(ini.ReadInteger("Other", "FormTop", 0), 400);
    // Where the operator puts the window is kept, also on that screen.
    ini.WriteInteger("Tool", "FormPosLeft", 300);
    ini.WriteInteger("Tool", "FormPosTop", 401);
    EXPECT_EQ(ini.ReadInteger("Tool", "FormPosLeft", 0), 300);
    EXPECT_EQ(ini.ReadInteger("Tool", "FormPosTop", 0), 401);
}

TEST(IniFile, ASizeTheScreenMadeIsNotWrittenOverTheStoredOneNorWhereNoneWasStored)
{
    TempDir dir;
    TQVTIniFile ini(dir.WriteFile("sizes.ini", "[Main]\r\nFormWidth=1900\r\nFormHeight=1100\r\nFormPosLeft=1900\r\n"
                                               "[Tool]\r\nFormPosTop=5\r\n"));
    // The notes record the width (true) cut from 1900 to 791 and the height (false) from 1100 to
    // 583; writing those results over the stored 1900 and 1100 is ignored.
    TQVTIniFile::NoteScreenMadeSize(true, 1900, 791);
    TQVTIniFile::NoteScreenMadeSize(false, 1100, 583);
    ini.WriteInteger("Main", "FormWidth", 791);
    ini.WriteInteger("Main", "FormHeight", 583);
    EXPECT_EQ(ini.ReadInteger("Main", "FormWidth", 0), 1900);
    EXPECT_EQ(ini.ReadInteger("Main", "FormHeight", 0), 1100);
    // A cut width is no left edge.
    ini.WriteInteger("Main", "FormPosLeft", 791);
    EXPECT_EQ(ini.ReadInteger("Main", "FormPosLeft", 0), 791);
    // A window with no stored size stood at its default, which the screen cut:
    // the default stays, in a section of its own or not.
    ini.WriteInteger("Tool", "FormPosWidth", 791);
    ini.WriteInteger("Tool", "FormPosHeight", 583);
    ini.WriteInteger("New", "FormWidth", 791);
    EXPECT_FALSE(ini.ValueExists("Tool", "FormPosWidth"));
    EXPECT_FALSE(ini.ValueExists("Tool", "FormPosHeight"));
    EXPECT_FALSE(ini.SectionExists("New"));
    // The operator's own size is kept.
    ini.WriteInteger("Main", "FormWidth", 790);
    ini.WriteInteger("Tool", "FormPosHeight", 584);
    EXPECT_EQ(ini.ReadInteger("Main", "FormWidth", 0), 790);
    EXPECT_EQ(ini.ReadInteger("Tool", "FormPosHeight", 0), 584);
}

// The exit holds every settings file's writes and puts each on the disk once:
// a kill during the exit leaves each file as it was, never half rewritten.
TEST(IniFile, HeldWritesReachTheDiskOnceAtTheReleaseOrWhenTheFileGoes)
{
    TempDir dir;
    dir.WriteFile("main.ini", "[Main]\r\nKept=1\r\n");
    dir.WriteFile("tool.ini", "[Tool]\r\n");
    auto main = std::make_unique<TQVTIniFile>(dir.Path() + "main.ini");
    auto tool = std::make_unique<TQVTIniFile>(dir.Path() + "tool.ini");
    EXPECT_EQ(main->ReadString("Main", "Kept", ""), "1");
    // The inode shows whether main.ini was replaced, as a write that swaps in a new file changes
    // it.
    const auto inode = [&](const char* name) {
        struct stat st {};
        ::stat(QFile::encodeName(dir.Path() + name).constData(), &st);
        return st.st_ino;
    };
    const ino_t before = inode("main.ini");
    // From here on, writes stay in memory: 88 keys for main.ini and one for tool.ini.
    TQVTIniFile::HoldWrites();
    for (int i = 0; i < 88; ++i)
        main->WriteInteger("Main", "Key" + QString::number(i), i);
    tool->WriteString("Tool", "Place", "5");
    EXPECT_EQ(main->ReadInteger("Main", "Key87", 0), 87) << "a held write is read back";
    EXPECT_EQ(inode("main.ini"), before) << "written before the release";
    EXPECT_EQ(dir.ReadFile("main.ini"), "[Main]\r\nKept=1\r\n");
    tool.reset(); // a window's file that goes first is written as it goes
    EXPECT_EQ(dir.ReadFile("tool.ini"), "[Tool]\r\nPlace=5\r\n");
    // ReleaseWrites puts main.ini's held keys on the disk, in write order after Kept, and leaves
    // no hidden file.
    TQVTIniFile::ReleaseWrites();
    const QByteArray written = dir.ReadFile("main.ini");
    EXPECT_TRUE(written.startsWith("[Main]\r\nKept=1\r\nKey0=0\r\n"));
    EXPECT_TRUE(written.endsWith("Key87=87\r\n"));
    EXPECT_TRUE(qvt::test::HiddenFiles(dir.Path()).isEmpty());
    // Released: writes go to the disk at once again.
    main->WriteString("Main", "After", "x");
    EXPECT_TRUE(dir.ReadFile("main.ini").endsWith("After=x\r\n"));
}

// Out of descriptors (a flood of connections, a leak elsewhere), a settings
// file is still what was read of it, and a write that cannot be made says
// why: not that the file "cannot be read".
TEST(IniFile, RunningOutOfDescriptorsIsNamedAndKeepsWhatWasRead)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers probe memory through a pipe of their own: without a
    // descriptor left they take every object for an invalid one.
    GTEST_SKIP() << "the sanitizers need descriptors this test takes away";
#endif
    TempDir dir;
    dir.WriteFile("main.ini", "[Main]\r\nKept=1\r\n");
    TQVTIniFile main(dir.Path() + "main.ini");
    EXPECT_EQ(main.ReadString("Main", "Kept", ""), "1");
    // main.ini changes after the first read, so the read under the low limit finds a newer file it
    // cannot load. It must then give the content read earlier rather than the default.
    dir.WriteFile("main.ini", "[Main]\r\nKept=2\r\n"); // changed meanwhile: read again
    TQVTIniFile other(dir.Path() + "other.ini");
    // No read of other.ini comes before the limit is lowered, so there is nothing earlier to fall
    // back on, and unread gets the default.
    dir.WriteFile("other.ini", "[Main]\r\n");

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> taken;
    rlimit low = saved;
    // Only the soft limit is lowered; the hard limit stays as saved, so setrlimit can raise it
    // back later.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Opens /dev/null until open fails, taking every descriptor left under the limit.
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
        taken.push_back(fd);
    const QString kept = main.ReadString("Main", "Kept", "default");
    const QString unread = other.ReadString("Main", "Missing", "default");
    std::string why;
    {
        // Collects log lines while it lives; they are copied out before the descriptors are handed
        // back.
        qvt::test::MessageLogScope log;
        other.WriteString("Main", "Key", "1");
        why = log.Lines.join("\n").toStdString();
    }
    // Descriptors go back and the limit is restored before any check, so the remaining steps and
    // later tests can open files again.
    for (const int fd : taken)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_NE(kept, "default") << "what was read before is lost";
    EXPECT_EQ(unread, "default");
    // The logged reason must name the descriptor shortage and not call the file unreadable.
    EXPECT_NE(why.find("run out of file descriptors"), std::string::npos) << why;
    EXPECT_EQ(why.find("cannot be read"), std::string::npos) << why;
    // Descriptors again: the file is read and written as ever.
    EXPECT_EQ(main.ReadString("Main", "Kept", ""), "2");
    other.WriteString("Main", "Key", "1");
    EXPECT_EQ(other.ReadString("Main", "Key", ""), "1");
}
