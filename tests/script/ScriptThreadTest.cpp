// The run cycle of the script thread: where scripts and data files are, the
// error line, the stop, the shut-down and the frequency-response copy.

#include "script/ScriptFakeDevice.h"

#include "calib/ScanFilter.h"
#include "platform/MessageBoxes.h"
#include "platform/ThreadPriority.h"
#include "support/FullDisk.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>

using namespace qvt;
using namespace qvt::test;

namespace {

// Returns an empty array when the file cannot be opened, so a missing file compares as having no
// content instead of failing the test.
QByteArray ReadWhole(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(ScriptThread, ReportsTheFirstErrorWithItsLineAndTheFileItHappenedIn)
{
    TFakeScriptRig rig;
    EXPECT_EQ(rig.RunText("// three lines\r\nBEGIN\r\nA := ;\r\nEND.\r\n"), ErrVarOrNumber);
    EXPECT_EQ(rig.Device.Memo(), QStringList{"Error 2 (var or number expected) at line 3.    Program stopped!"});

    SCOPED_TRACE("two faults in one statement: only the first is reported");
    rig.Device.ClearMemo();
    // The division by zero comes first in the statement, so LOG(0) and the stray FOO after it are
    // never reported; the memo holds only error 4.
    EXPECT_EQ(rig.RunText("BEGIN\r\nA := 1/0 + LOG(0) FOO;\r\nEND.\r\n"), ErrDivByZero);
    EXPECT_EQ(rig.Device.Memo(), QStringList{"Error 4 (/0) at line 2.    Program stopped!"});

    SCOPED_TRACE("inside an executed script the line names that script");
    rig.Device.ClearMemo();
    rig.AddScript("inner.scr", "BEGIN\r\n  WRITELN('in');\r\n  A := ;\r\nEND.\r\n");
    EXPECT_EQ(rig.RunText("BEGIN\r\nEXECUTE('inner');\r\nWRITELN('not reached');\r\nEND.\r\n"), ErrVarOrNumber);
    EXPECT_EQ(rig.Device.Memo(), (QStringList{"in", "Error 2 (var or number expected) at line 3 in " + rig.Folder() +
                                                        "scripts/inner.scr.    Program stopped!"}));

    SCOPED_TRACE("a calibration name is stored with the time of the run");
    rig.Device.ClearMemo();
    EXPECT_EQ(rig.RunText("BEGIN\r\nAU := 0.288;\r\nWRITELN(AU);\r\nEND.\r\n"), ErrUnknownFunction);
    EXPECT_DOUBLE_EQ(rig.Ini().ReadFloat("Calib", "AU", 0), 0.288);
    EXPECT_NEAR(rig.Ini().ReadFloat("Calib", "AUDayTime", 0), DayNumber(rig.Device.Now), 1e-6);
    EXPECT_EQ(rig.Device.Memo(), QStringList{"Error 34 (unknown function) at line 3.    Program stopped!"});

    SCOPED_TRACE("variables keep their values from one run to the next");
    rig.Device.ClearMemo();
    // Q is set in one run and printed by the next on the same rig, so script variables outlive a
    // single run.
    EXPECT_EQ(rig.RunText("BEGIN Q := 7; END."), 0);
    EXPECT_EQ(rig.RunText("BEGIN WRITELN(Q); END."), 0);
    EXPECT_EQ(rig.Device.Memo(), QStringList{"7"});
}

TEST(ScriptThread, RunsScriptsBelowTheWindowThread)
{
    TFakeScriptRig rig;
    EXPECT_EQ(rig.RunText("BEGIN WRITELN('x'); END."), 0);
    // The script thread's nice is the process's plus LowerNiceSteps, capped at 19, the highest
    // nice value on Linux; with a process nice of 17 and two or more steps it stays at 19. The
    // calling thread keeps the process's nice.
    const int process = ProcessNice();
    EXPECT_EQ(rig.Thread().Nice(), std::min(process + LowerNiceSteps, 19));
    EXPECT_EQ(CurrentThreadNice(), process);
}

TEST(ScriptThread, AMissingScriptStillLeavesAnEmptyDataFileAndAGivenPathIsUsed)
{
    TFakeScriptRig rig;
    rig.AddScript("gone.scr", "BEGIN WRITELN('old'); END.");
    // The first run writes "old" to the data file. The run of a missing script then fails with
    // error 26 and still replaces the data file with an empty one.
    EXPECT_EQ(rig.Run("gone.scr"), 0);
    EXPECT_EQ(rig.DataLines(), QStringList{"old"});
    EXPECT_EQ(rig.Run("nothing.scr"), ErrFileMissing);
    EXPECT_EQ(rig.Device.Memo().last(), "Error 26 (File does not exist) at line 1.    Program stopped!");
    EXPECT_EQ(rig.DataLines(), QStringList{}) << "the data file is replaced, and empty";

    // The navigator hands over the folder the operator chose the script in.
    TempDir elsewhere;
    elsewhere.WriteFile("mine.scr", "BEGIN WRITELN('from my folder'); END.");
    // The second argument of Start is the folder to look for the script in, here one outside the
    // rig's scripts folder.
    rig.Thread().Start("mine.scr", elsewhere.Path());
    // The check is an ASSERT so the checks below never read the thread's results while it is still
    // running.
    ASSERT_TRUE(PumpUntil([&] { return !rig.Thread().Active(); }));
    EXPECT_EQ(rig.Thread().LastError(), 0);
    EXPECT_EQ(rig.Device.Memo().last(), "from my folder");

    SCOPED_TRACE("without a data folder the run fails before its first statement");
    QDir(rig.Folder() + "data").removeRecursively();
    EXPECT_EQ(rig.RunText("BEGIN WRITELN('x'); END."), ErrDataFile);
    EXPECT_EQ(rig.Device.Memo().last(), "Error 30 (can't create data file) at line 1.    Program stopped!");
}

TEST(ScriptThread, DeepNestingAMissingSubScriptAndAClimbingDataNameAreNumberedErrors)
{
    TFakeScriptRig rig;
    // Far more levels than the script thread's stack holds: refused, the program lives on.
    const QByteArray parens = QByteArray(1000000, '(') + "1" + QByteArray(1000000, ')');
    // Each of the million opening parentheses is one level of nesting; the expected result is
    // error 42 rather than an exhausted stack.
    EXPECT_EQ(rig.RunText("BEGIN\r\nA := " + parens + ";\r\nEND.\r\n"), ErrNestedTooDeep);
    EXPECT_EQ(rig.Device.Memo().last(), "Error 42 (expression nested too deeply) at line 2.    Program stopped!");
    QByteArray roots;
    for (int i = 0; i < 100000; ++i)
        roots += "SQRT(";
    // A hundred thousand nested SQRT calls count as nesting just as parentheses do.
    EXPECT_EQ(rig.RunText("BEGIN A := " + roots + "16" + QByteArray(100000, ')') + "; END."), ErrNestedTooDeep);
    // Powers nested in parentheses are nesting; a flat chain of them is not,
    // however long (evaluated from the right: 2^1^...^1^3 = 2).
    EXPECT_EQ(
        rig.RunText("BEGIN A := " + QByteArray("2^(").repeated(100000) + "1" + QByteArray(100000, ')') + "; END."),
        ErrNestedTooDeep);
    rig.Device.ClearMemo();
    // The chain has operands-2 copies of "^1" between 2 and ^3. Evaluated from the right, 1^3 = 1,
    // each further 1^1 stays 1, and finally 2^1 = 2, for a short chain and for a long one alike.
    for (int operands : {300, 100000}) {
        SCOPED_TRACE(operands);
        EXPECT_EQ(rig.RunText("BEGIN B := 2" + QByteArray("^1").repeated(operands - 2) + "^3; WRITELN(B); END."), 0);
        EXPECT_EQ(rig.Device.Memo(), QStringList{"2"});
        rig.Device.ClearMemo();
    }
    // The right-to-left order gives 2^1^3^2 = 2^(1^9) = 2 and 2^3^2 = 2^9 = 512, so the sum is
    // 514; evaluation from the left would give 8^2 = 64 for the second term.
    EXPECT_EQ(rig.RunText("BEGIN WRITELN(2^1^3^2 + 2^3^2); END."), 0);
    EXPECT_EQ(rig.Device.Memo(), QStringList{"514"});
    rig.Device.ClearMemo();
    // SQRT(SQRT(256)) = 4 and 4^(1+1) = 16, so shallow nesting of calls and parentheses is still
    // evaluated normally.
    EXPECT_EQ(rig.RunText("BEGIN WRITELN(SQRT(SQRT(((256)))) ^ (1 + (1))); END."), 0);
    EXPECT_EQ(rig.Device.Memo(), QStringList{"16"});

    SCOPED_TRACE("a missing sub-script is the caller's fault, at the caller's line");
    rig.Device.ClearMemo();
    EXPECT_EQ(rig.RunText("BEGIN\r\nWRITELN('calling');\r\nEXECUTE('no_such');\r\nEND.\r\n"), ErrFileMissing);
    EXPECT_EQ(rig.Device.Memo(),
              (QStringList{"calling", "Error 26 (File does not exist) at line 3.    Program stopped!"}));
    rig.Device.ClearMemo();
    rig.AddScript("middle.scr", "BEGIN\r\n\r\nEXECUTE('gone');\r\nEND.\r\n");
    EXPECT_EQ(rig.RunText("BEGIN EXECUTE('middle'); END."), ErrFileMissing);
    EXPECT_EQ(rig.Device.Memo(), QStringList{"Error 26 (File does not exist) at line 3 in " + rig.Folder() +
                                             "scripts/middle.scr.    Program stopped!"});

    SCOPED_TRACE("a data file name stays inside the data folder");
    // A folder of that name is there: a name through it would be written.
    ASSERT_TRUE(QDir(rig.Folder() + "data").mkpath("sub"));
    // Each name climbs out of the data folder, passes through a subfolder with either separator,
    // is absolute, or is ".." alone; each one fails with error 30 before WRITELN runs.
    for (const char* name : {"../scripts/x", "sub/x", "sub\\x", "..", "/tmp/x", "sub/../x"}) {
        rig.Device.ClearMemo();
        EXPECT_EQ(rig.RunText(QByteArray("BEGIN FILENAME('") + name + "'); WRITELN('written'); END."), ErrDataFile)
            << name;
        EXPECT_EQ(rig.Device.Memo(), QStringList{"Error 30 (can't create data file) at line 1.    Program stopped!"});
    }
    // None of the refused names left a file in the scripts folder, in data/sub, or in the data
    // folder.
    EXPECT_TRUE(QDir(rig.Folder() + "scripts").entryList({"x_*"}).isEmpty());
    EXPECT_TRUE(QDir(rig.Folder() + "data/sub").entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_TRUE(QDir(rig.Folder() + "data").entryList({"sub*x*", "x_*"}).isEmpty());
    // A plain name gives exactly one file named after it with "_" and a suffix appended.
    EXPECT_EQ(rig.RunText("BEGIN FILENAME('run'); END."), 0);
    EXPECT_EQ(QDir(rig.Folder() + "data").entryList({"run_*.txt"}).size(), 1);
    // Two points inside a name are part of a plain file's name.
    for (const char* name : {"a..b", "..a", "v1..2."}) {
        SCOPED_TRACE(name);
        // Points inside a name are accepted as long as no separator makes a path of it, and the
        // data goes to that one file.
        EXPECT_EQ(rig.RunText(QByteArray("BEGIN FILENAME('") + name + "'); WRITELN('kept'); END."), 0);
        const QStringList made =
            QDir(rig.Folder() + "data").entryList({QString(name) + "_*.txt"}, QDir::Files | QDir::Hidden);
        ASSERT_EQ(made.size(), 1);
        EXPECT_EQ(rig.DataLines(), QStringList{"kept"});
    }
}

TEST(ScriptThread, AFullDiskIsTheRunsErrorAndKeepsEveryLineThatReachedTheDisk)
{
    TFakeScriptRig rig;
    const QString ioError = "Error 17 (file IO error) at line 3.    Program stopped!";
    // "NoName" is the default data name; the second pass sets "next", whose files start with
    // "next_".
    for (const char* name : {"NoName", "next_"}) {
        SCOPED_TRACE(name);
        const QByteArray script = QByteArray("BEGIN\r\n") +
                                  (QByteArray(name) == "NoName" ? "" : "FILENAME('next');") +
                                  "WRITELN('one'); WRITELN('two');\r\nWRITELN('three'); WRITELN('four'); END.";
        rig.Device.ClearMemo();
        {
            // The disk is full from the third line on.
            int lines = 0;
            // The predicate counts writes to paths under /data/ that carry the data name, and the
            // third and every later one fails.
            const test::FullDisk full(
                [&](const QString& written) { return written.contains("/data/" + QString(name)) && ++lines > 2; });
            EXPECT_EQ(rig.RunText(script), ErrFileIo);
        }
        EXPECT_EQ(rig.DataLines(), (QStringList{"one", "two"}));
        EXPECT_EQ(rig.Device.Memo().filter("Error"), QStringList{ioError});
        // No hidden temporary file is left in the data folder after the failed write.
        EXPECT_TRUE(test::HiddenFiles(rig.Folder() + "data").isEmpty()) << "a temporary file was left";
    }
    // Room again: the next run's data is the data file's.
    EXPECT_EQ(rig.RunText("BEGIN WRITELN('third run'); END."), 0);
    EXPECT_EQ(rig.DataLines(), QStringList{"third run"});
}

TEST(ScriptThread, FileNamesTakenInOneSecondEachKeepTheirOwnFile)
{
    TFakeScriptRig rig;
    // All five FILENAME calls fall in one run under the same fake clock, and each one must still
    // open a file of its own.
    EXPECT_EQ(rig.RunText("BEGIN FOR I := 1 TO 5 DO BEGIN FILENAME('pt'); WRITELN('point ', I); END; END."), 0);
    QStringList made = QDir(rig.Folder() + "data").entryList({"pt_*.txt"}, QDir::Files, QDir::Name);
    ASSERT_EQ(made.size(), 5) << made.join(" ").toStdString();
    QStringList points;
    for (const QString& name : made)
        points << QString::fromLatin1(ReadWhole(rig.Folder() + "data/" + name)).trimmed();
    // Sorting removes any dependence on how the file suffixes order by name.
    points.sort();
    EXPECT_EQ(points, (QStringList{"point 1", "point 2", "point 3", "point 4", "point 5"}));
    EXPECT_EQ(rig.DataLines(), QStringList{"point 5"}) << "the run's data name is the file it wrote last";
    // The fifth file taken with the same stamp carries the suffix "_5", and the thread's data name
    // is that last file.
    EXPECT_EQ(rig.Thread().DataName(), StampedDataName("pt", rig.Device.Now) + "_5");
}

// The child of the test below, run only by it: a run that writes a line
// every few milliseconds until it is killed.
TEST(ScriptThread, DISABLED_KilledRunChild)
{
    TFakeScriptRig rig;
    rig.Device.RealSleepMs = 2;
    rig.AddScript("longrun.scr", "BEGIN FILENAME('longrun'); FOR I := 1 TO 100000 DO BEGIN WRITELN('point ', I); "
                                 "WAIT(0.05); END; END.");
    // The folder is printed so the parent process can find the files. The flush is needed because
    // stdout is a pipe here, and a killed process would never flush its buffer.
    std::printf("%s\n", qPrintable(rig.Folder()));
    std::fflush(stdout);
    rig.Run("longrun.scr");
}

TEST(ScriptThread, AKilledRunLeavesEveryLineItWroteUnderTheDataFilesName)
{
    QProcess child;
    // The same test binary is started again, filtered to the disabled child test.
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=ScriptThread.DISABLED_KilledRunChild", "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(child.waitForStarted(60000));
    QString folder;
    // Up to 600 waits of 100 ms, about a minute. The first output line starting with '/' is taken
    // as the child's absolute folder, and the rest of the gtest output is skipped.
    for (int tries = 0; tries < 600 && folder.isEmpty(); ++tries) {
        child.waitForReadyRead(100);
        while (child.canReadLine()) {
            const QString line = QString::fromLocal8Bit(child.readLine()).trimmed();
            if (line.startsWith('/'))
                folder = line;
        }
    }
    ASSERT_FALSE(folder.isEmpty()) << "the child never said where it runs";
    // During the run the data file is there under its name, growing.
    const auto dataLines = [&] {
        const QStringList files = QDir(folder + "data").entryList({"longrun_*.txt"}, QDir::Files);
        // Gives an empty array unless exactly one longrun file exists, so a rename in progress is
        // never read.
        return files.size() != 1 ? QByteArray() : ReadWhole(folder + "data/" + files[0]);
    };
    // Waits until at least 20 CRLF-terminated lines are on disk, so the kill lands in the middle
    // of a run that is still writing.
    ASSERT_TRUE(PumpUntil([&] { return dataLines().count("\r\n") >= 20; }, 60000));
    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray kept = dataLines();
    EXPECT_TRUE(test::HiddenFiles(folder + "data").isEmpty());
    // The parent removes the folder, since the killed child never cleans up.
    QDir(folder).removeRecursively();
    QStringList lines = QString::fromLatin1(kept).split("\r\n");
    // Splitting on CRLF leaves an empty last element only if the last line written was complete.
    ASSERT_EQ(lines.takeLast(), QString()) << "a line was torn";
    ASSERT_GE(lines.size(), 20);
    // Every line kept must be present, in order, numbered from 1 with no gap.
    for (int i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], "point " + QString::number(i + 1));
}

TEST(ScriptThread, StopEndsAWaitAndShutDownJoinsARunningScript)
{
    // Held in a unique_ptr so the rig can be destroyed while a script is still running, further
    // below.
    auto rig = std::make_unique<TFakeScriptRig>();
    rig->Device.RealSleepMs = 1;
    rig->AddScript("long.scr", "BEGIN WRITELN('waiting'); WAIT(100000); WRITELN('woke'); END.");
    bool finished = false;
    rig->Thread().Finished = [&] { finished = true; };
    rig->Thread().Start("long.scr", QString());
    ASSERT_TRUE(PumpUntil([&] { return rig->Device.Memo() == QStringList{"waiting"}; }));
    EXPECT_TRUE(rig->Thread().Active());
    // The stop arrives during WAIT(100000); the run ends with error 0, and "woke" is never
    // printed.
    rig->Thread().RequestStop();
    ASSERT_TRUE(PumpUntil([&] { return !rig->Thread().Active(); }));
    EXPECT_TRUE(finished);
    EXPECT_EQ(rig->Thread().LastError(), 0);
    EXPECT_EQ(rig->Device.Memo(), QStringList{"waiting"}) << "the statement after the wait does not run";

    SCOPED_TRACE("the program closes while a script waits");
    rig->Thread().Start("long.scr", QString());
    // A second "waiting" in the memo means the second run is inside its WAIT when the rig is
    // destroyed.
    ASSERT_TRUE(PumpUntil([&] { return rig->Device.Memo().size() == 2; }));
    rig.reset(); // stops and joins; nothing pumps the window thread meanwhile
}

TEST(ScriptThread, AFrequencyResponseRunLeavesAResponseFileTheScannerWindowReads)
{
    TFakeScriptRig rig;
    TQVTIniFile scanner(rig.Folder() + "scanner.ini");
    scanner.WriteString("FilterY", "a0", "0.5");
    scanner.WriteString("FilterY", "b1", "-0.25");
    scanner.WriteString("FilterY2", "a1", "2");
    // Only FilterY and FilterY2 keys are written, so the X axis reads its defaults.
    EXPECT_EQ(ResponseFilterValues(scanner, true),
              (std::array<QString, 10>{"1", "0", "0", "0", "0", "1", "0", "0", "0", "0"}));

    QString written;
    // The callback hands over the scanner file and the Y axis and returns true to ask for a
    // response file.
    rig.Thread().ResponseWanted = [&](TQVTIniFile*& ini, bool& axisX) {
        ini = &scanner;
        axisX = false;
        return true;
    };
    rig.Thread().ResponseWritten = [&](const QString& name) { written = name; };
    // Frequency, real and imaginary part, min/max: a TAB between them.
    EXPECT_EQ(rig.RunText("BEGIN FOR F := 1 TO 3 DO BEGIN WRITELN(F * 100, '\t', F, '\t', 0, '\t', 0.5); END; "
                          "END."),
              0);
    // The response file takes the default data name with .txt and is placed in the rig's Filter
    // folder.
    EXPECT_EQ(written, "NoName.txt");
    QFile file(rig.Folder() + "Filter/NoName.txt");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const TFrequencyResponse response = ParseFrequencyResponse(QString::fromLatin1(file.readAll()));
    EXPECT_TRUE(response.Error.isEmpty()) << response.Error.toStdString();
    // a0 of FilterY lands in slot 0, b1 in slot 4, and a1 of FilterY2 in slot 6.
    EXPECT_EQ(response.Coefficients[0], 0.5);
    EXPECT_EQ(response.Coefficients[4], -0.25);
    EXPECT_EQ(response.Coefficients[6], 2.0);
    ASSERT_EQ(response.Points.size(), 3u);
    EXPECT_EQ(response.Points[2].Frequency, 300.0);
    // The third point comes from F = 3, so it has 300 Hz in the first column and amplitude 3 in
    // the second.
    EXPECT_EQ(response.Points[2].Amplitude, 3.0);
    file.close();

    // A full disk: the response measured before stays whole, the operator is told once.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The bytes are kept so the file can be compared after the failed writes.
    const QByteArray before = file.readAll();
    file.close();
    ScriptedMessageResponder boxes;
    written.clear();
    {
        // Only writes to the response file fail; the data file is still written.
        const test::FullDisk full([&file](const QString& path) { return path == file.fileName(); });
        // Both runs return 0, so a failed response file is not the script's error.
        for (int run = 0; run < 2; ++run)
            EXPECT_EQ(rig.RunText("BEGIN WRITELN(700, '\t', 7, '\t', 0, '\t', 0.5); END."), 0);
    }
    // ResponseWritten is not called for a response that could not be written.
    EXPECT_TRUE(written.isEmpty());
    QFile again(file.fileName());
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), before);
    // Across the two failing runs the operator sees a single message box.
    EXPECT_EQ(boxes.Texts(), QStringList({"Response file " + file.fileName() + " cannot be written."}));
    // No hidden temporary file is left in the Filter folder.
    EXPECT_TRUE(test::HiddenFiles(rig.Folder() + "Filter").isEmpty());
}
