// The instrument and window statements on the fake device: what reaches the
// controls, the link and the data file, and the errors of their arguments.

#include "script/ScriptFakeDevice.h"

#include "core/NumberText.h"
#include "device/ChannelTable.h"

#include <gtest/gtest.h>

using namespace qvt;
using namespace qvt::test;

namespace {

// Wraps a statement body in the BEGIN … END. frame with CR LF line ends, e.g. "WAIT(2.5);" becomes
// "BEGIN\r\nWAIT(2.5);\r\nEND.\r\n".
QByteArray Program(const QByteArray& body)
{
    return "BEGIN\r\n" + body + "\r\nEND.\r\n";
}

// Matches one whole log line exactly, not a part of one; the log keeps every run since the device
// was made, so a line from an earlier run in the same test also counts.
bool Logged(const TFakeScriptDevice& device, const QString& line)
{
    return device.Log().contains(line);
}

} // namespace

// One rig serves every run here, so control texts, the red set and the log carry over from one run
// to the next.
TEST(ScriptControls, ControlsAreReachedByNameAndAMissingOrRedOneIsError31)
{
    TFakeScriptRig rig;
    ArrangeWindows(rig.Device);

    SCOPED_TRACE("each scan and feedback name reaches its edit");
    // The expectations show names taken in any letter case, each landing in its own ScanPara
    // control, with the number written as text: 2000 to Edit3, 64 to ComboBox1, 3.5 to Edit5, -20
    // to Edit8.
    EXPECT_EQ(rig.RunText(Program("SCANPARA('range', 2000); SCANPARA('Pixel', 64); FEEDPARA('ki', 3.5); "
                                  "MOVE('Y', -20);")),
              0);
    EXPECT_EQ(rig.Device.Controls[ScriptWindows::ScanPara + "/Edit3"], "2000");
    EXPECT_EQ(rig.Device.Controls[ScriptWindows::ScanPara + "/ComboBox1"], "64");
    EXPECT_EQ(rig.Device.Controls[ScriptWindows::ScanPara + "/Edit5"], "3.5");
    EXPECT_EQ(rig.Device.Controls[ScriptWindows::ScanPara + "/Edit8"], "-20");

    // A window that does not exist yet fails cleanly.
    rig.Device.Controls.erase(ScriptWindows::Spekt + "/Edit3");
    // With Edit3 erased, the fake's SetControlValue finds no key and answers ControlNotDone, which
    // the statement turns into ErrOutOfRange.
    EXPECT_EQ(rig.RunText(Program("SPECTPARA(3, 1);")), ErrOutOfRange);
    // A red edit still stores the text but answers ControlNotDone, so SPEED fails the same way as
    // a missing control.
    rig.Device.RedControls.insert(ScriptWindows::ScanPara + "/Edit4");
    EXPECT_EQ(rig.RunText(Program("SCANPARA('SPEED', -1);")), ErrOutOfRange);
    // A name neither statement knows is a fault of the first argument, not of the control.
    EXPECT_EQ(rig.RunText(Program("SCANPARA('ZOOM', 1);")), ErrFirstParameter);
    EXPECT_EQ(rig.RunText(Program("FEEDPARA('GAIN', 1);")), ErrFirstParameter);

    SCOPED_TRACE("SPECTPARA: 0..100, an unknown name does nothing");
    EXPECT_EQ(rig.RunText(Program("SPECTPARA(101, 1);")), ErrOutOfRange);
    // Unlike SCANPARA, SPECTPARA passes over an unknown name without error; the combo box then
    // gets the whole number "2" from 2.4.
    EXPECT_EQ(rig.RunText(Program("SPECTPARA('COLOUR', 1); SPECTPARA(0, 2.4);")), 0);
    EXPECT_EQ(rig.Device.Controls[ScriptWindows::Spekt + "/ComboBox1"], "2");

    SCOPED_TRACE("menus: a separator or a negative item is error 31");
    // PopupMenu1 has five entries and entry 4 is the "-" separator, which ClickMenuItem refuses;
    // -1 fails its index check.
    EXPECT_EQ(rig.RunText(Program("MOVE('APPROACH', 4);")), ErrOutOfRange);
    EXPECT_EQ(rig.RunText(Program("MOVE('APPROACH', -1);")), ErrOutOfRange);
    // PopupMenu2 has only two entries, so index 2 lies past its end.
    EXPECT_EQ(rig.RunText(Program("MOVE('RETRACT', 2);")), ErrOutOfRange);
    EXPECT_EQ(rig.RunText(Program("MOVE('retract', 1); SCANPARA('1D', 0);")), 0);
    // The fake logs the item's text, not its index, so these checks name the entry that was
    // clicked.
    EXPECT_TRUE(Logged(rig.Device, "menu ScanParaForm/PopupMenu2 One Step"));
    EXPECT_TRUE(Logged(rig.Device, "menu MainQVTForm/ScanPopup 2D"));

    SCOPED_TRACE("GETFEEDPARA takes the edit's text as a number");
    // A comma decimal is accepted: "1,5" reaches variable C as 1.5 and WRITELN prints it with a
    // point.
    rig.Device.Controls[ScriptWindows::ScanPara + "/Edit2"] = "1,5";
    EXPECT_EQ(rig.RunText(Program("GETFEEDPARA('BIAS'); WRITELN(C);")), 0);
    EXPECT_EQ(rig.Device.Memo().last(), "1.5");
    rig.Device.Controls[ScriptWindows::ScanPara + "/Edit2"] = "high";
    // Text that is no number is ErrNoFloat; SPEED is a SCANPARA name but not one GETFEEDPARA
    // takes.
    EXPECT_EQ(rig.RunText(Program("GETFEEDPARA('BIAS');")), ErrNoFloat);
    EXPECT_EQ(rig.RunText(Program("GETFEEDPARA('SPEED');")), ErrFirstParameter);
}

TEST(ScriptControls, AutoSaveStoresTheSettingAndClicksTheSaveButton)
{
    TFakeScriptRig rig;
    ArrangeWindows(rig.Device);
    // The rig swaps only MainIni for its own file; this makes sure UserIni is a different object,
    // so the reads below see what the statements stored in the rig's file.
    ASSERT_NE(UserIni, &rig.Ini());
    EXPECT_EQ(rig.RunText(Program("SCANPARA('AUTOSAVE', 1); DNCPARA('autosave', 1);")), 0);
    EXPECT_TRUE(rig.Ini().ReadBool("Save", "AutoSaveScan", false));
    EXPECT_TRUE(rig.Ini().ReadBool("dncopt", "AutoSave", false));
    // The click carries no state: the button's own handler sets it from the setting.
    EXPECT_TRUE(Logged(rig.Device, "set MainQVTForm/SaveButton "));
    EXPECT_TRUE(Logged(rig.Device, "set dncForm/SaveButton "));

    SCOPED_TRACE("a frame that was not saved (refused, or the script stopped) is not noted as saved");
    // LastFile stays at img0006 through this scan because no OnFrame is set, so the run has
    // nothing to note as saved.
    rig.Ini().WriteString("Save", "Path", "/data/scans");
    rig.Ini().WriteString("Save", "LastFile", "img0006");
    EXPECT_EQ(rig.RunText(Program("SCANIMAGE;")), 0);
    EXPECT_EQ(rig.DataLines(), QStringList{});

    SCOPED_TRACE("a scan whose frame was saved at its end notes the image, a path of this system, in the data file");
    // OnFrame runs inside WaitPictureReady when the frame arrives, standing for the program's auto
    // save by moving LastFile on; the noted path joins Path, LastFile and ".txt".
    rig.Device.OnFrame = [&rig] { rig.Ini().WriteString("Save", "LastFile", "img0007"); };
    EXPECT_EQ(rig.RunText(Program("SCANIMAGE;")), 0);
    EXPECT_EQ(rig.DataLines(), QStringList{"#Saved Image as: \"/data/scans/img0007.txt"});
}

TEST(ScriptInstrument, ChannelsPulsesAndMoves)
{
    TFakeScriptRig rig;
    ArrangeWindows(rig.Device);
    // ChannelTable is shared by all tests, so it is copied here and put back once the GETCHANNEL
    // checks are done.
    const TChannelTable saved = ChannelTable;
    ChannelTable[FirstAdcSlot + 4].Address = 12;
    ChannelTable[FirstAdcSlot + 4].Offset = 100;
    ChannelTable[FirstAdcSlot + 4].Factor = 0.5f;
    ChannelTable[3].Offset = -10;
    ChannelTable[3].Factor = 2.0f;
    // The expected values fit (raw + offset) × factor: address 12 gives (300 + 100) × 0.5 = 200,
    // register -3 with entry 3 gives (30 − 10) × 2 = 40, and address 7, which has no entry, keeps
    // its raw 42.
    rig.Device.Registers[12] = 300;
    rig.Device.Registers[7] = 42;
    rig.Device.Registers[-3] = 30;

    SCOPED_TRACE("GETCHANNEL: the ADC of that address, the raw value, a DAC");
    EXPECT_EQ(rig.RunText(Program("GETCHANNEL(12); WRITELN(C); GETCHANNEL(7); WRITELN(C); GETCHANNEL(-3); "
                                  "WRITELN(C);")),
              0);
    EXPECT_EQ(rig.Device.Memo(), (QStringList{"200", "42", "40"}));
    // -30 lies below the lowest negative channel the statement takes (-25, see the limit cases).
    EXPECT_EQ(rig.RunText(Program("GETCHANNEL(-30);")), ErrParameter);
    ChannelTable = saved;

    SCOPED_TRACE("SETCHANNEL 9 writes register 41 limited to 0..511");
    EXPECT_EQ(rig.RunText(Program("SETCHANNEL(9, 600); SETCHANNEL(9, -4); SETCHANNEL(3, 0.75);")), 0);
    // Values beyond 0..511 are clamped without an error: 600 becomes 511 and -4 becomes 0.
    EXPECT_TRUE(Logged(rig.Device, "write 41 511"));
    EXPECT_TRUE(Logged(rig.Device, "write 41 0"));
    EXPECT_TRUE(Logged(rig.Device, "dac 3 0.75"));

    SCOPED_TRACE("VPULSE: every pulse ends at the bias before it; a negative time is none");
    EXPECT_EQ(rig.RunText(Program("VPULSE(0, 1.5);")), 0);
    QStringList log = rig.Device.Log();
    // The bias goes back to 0.25, the fake's CurrentBias, read before the pulse; a zero time still
    // passes through a zero-microsecond controller delay.
    EXPECT_EQ(log.mid(log.size() - 3), (QStringList{"bias 1.5", "delay 0", "bias 0.25"}));
    EXPECT_EQ(rig.RunText(Program("VPULSE(-2, 1);")), 0);
    log = rig.Device.Log();
    EXPECT_EQ(log.mid(log.size() - 3), (QStringList{"bias 1", "delay 0", "bias 0.25"}));
    const double before = rig.Device.Clock();
    // A 0.5 s pulse logs no delay line; its time passes in SleepMs, which moves the fake clock 500
    // ms.
    EXPECT_EQ(rig.RunText(Program("VPULSE(0.5, 2);")), 0);
    log = rig.Device.Log();
    EXPECT_EQ(log.mid(log.size() - 2), (QStringList{"bias 2", "bias 0.25"}));
    EXPECT_NEAR(rig.Device.Clock() - before, 0.5, 1e-9);
    // Only a pulse holds the loop, and only while it lasts.
    EXPECT_EQ(rig.Device.Holds, 1);
    // HeldZ false shows the hold released once the pulse ended; Holds counts only changes from
    // released to held.
    EXPECT_FALSE(rig.Device.HeldZ);

    SCOPED_TRACE("GOXY inside the frame; MOVE steps the coarse motor");
    // The fake's FractionToPosition scales by 1000, so (0.25, 1) goes to (250, 1000); the 2000000
    // Z steps arrive as 1000000, so the count is limited.
    EXPECT_EQ(rig.RunText(Program("GOXY(0.25, 1); MOVE('cx', -7); MOVE('CZ', 2000000);")), 0);
    EXPECT_TRUE(Logged(rig.Device, "goxy 250 1000"));
    EXPECT_TRUE(Logged(rig.Device, "steps X -7"));
    EXPECT_TRUE(Logged(rig.Device, "steps Z 1000000"));
    EXPECT_EQ(rig.RunText(Program("GOXY(0.5, -0.1);")), ErrOutOfRange);
    EXPECT_EQ(rig.RunText(Program("MOVE('CQ', 1);")), ErrFirstParameter);

    SCOPED_TRACE("DNCPARA: input gain 100 only where the lock-in has it");
    // Hiding InputRadio100 makes ControlVisible false, which DNCPARA takes as a lock-in without
    // that gain and answers ErrInputGain.
    rig.Device.Hidden.insert(ScriptWindows::Dnc + "/InputRadio100");
    EXPECT_EQ(rig.RunText(Program("DNCPARA('INPUTGAIN', 100);")), ErrInputGain);
    EXPECT_EQ(rig.RunText(Program("DNCPARA('INPUTGAIN', 10); DNCPARA(5, 1); DNCPARA(50, 1);")), 0);
    // A chosen radio button's text is set to "1".
    EXPECT_EQ(rig.Device.Controls[ScriptWindows::Dnc + "/InputRadio10"], "1");
    EXPECT_EQ(rig.RunText(Program("DNCPARA(0, 1);")), ErrOutOfRange);
}

// Every statement whose number has a range takes the limit itself and refuses
// (error 31 or 18) or limits one step beyond, as its rule says.
TEST(ScriptInstrument, NumbersAreTakenAtTheirLimitsAndNotOneStepBeyond)
{
    TFakeScriptRig rig;
    ArrangeWindows(rig.Device);
    // SPECTPARA(100) needs a control at that index; Pixels is set to 128 because it bounds LINENR,
    // and both globals are restored at the end.
    rig.Device.Controls[ScriptWindows::Spekt + "/Edit100"] = "0";
    const int16_t pixels = ScanParams.Pixels;
    const int16_t line = ScanParams.CurrentLine;
    ScanParams.Pixels = 128;

    struct TCase {
        const char* Statement;
        int Error;
        // Null means the last log line is not checked, either because nothing was reached or
        // because it is not of interest.
        const char* Logged; // the last line the device saw, when it was reached
    };
    const TCase cases[] = {
        {"GOXY(0, 0);", 0, "goxy 0 0"},
        {"GOXY(1, 1);", 0, "goxy 1000 1000"},
        {"GOXY(1.0001, 0.5);", ErrOutOfRange, nullptr},
        {"GOXY(-0.0001, 0.5);", ErrOutOfRange, nullptr},
        {"GOXY(0.5, 1.0001);", ErrOutOfRange, nullptr},
        {"GOXY(0.5, -0.0001);", ErrOutOfRange, nullptr},
        {"SPECTPARA(100, 2);", 0, "set SpektForm/Edit100 2"},
        {"SPECTPARA(100.4, 3);", ErrOutOfRange, nullptr},
        {"SPECTPARA(0, 1);", 0, "set SpektForm/ComboBox1 1"},
        {"SPECTPARA(-0.1, 1);", ErrOutOfRange, nullptr},
        {"DNCPARA(1, 5);", 0, "set dncForm/Edit1 5"},
        {"DNCPARA(0.9, 5);", ErrOutOfRange, nullptr},
        {"DNCPARA(100, 5);", 0, nullptr},
        {"DNCPARA(100.1, 5);", ErrOutOfRange, nullptr},
        {"MOVE('APPROACH', 0);", 0, "menu ScanParaForm/PopupMenu1 Piezo"},
        {"MOVE('APPROACH', -0.1);", ErrOutOfRange, nullptr},
        {"MOVE('APPROACH', 3);", 0, "menu ScanParaForm/PopupMenu1 Fast Approach"},
        {"SETCHANNEL(9, 511);", 0, "write 41 511"},
        {"SETCHANNEL(9, 512);", 0, "write 41 511"},
        {"SETCHANNEL(9, 0);", 0, "write 41 0"},
        {"SETCHANNEL(9, -1);", 0, "write 41 0"},
        {"GETCHANNEL(-25);", 0, "read -25"},
        {"GETCHANNEL(-26);", ErrParameter, nullptr},
        {"SCANPARA('LINENR', 10);", 0, nullptr},
        {"SCANPARA('LINENR', 127);", 0, nullptr},
        {"SCANPARA('LINENR', 9.99);", 0, nullptr},
        {"SCANPARA('LINENR', 9);", ErrOutOfRange, nullptr},
        {"SCANPARA('LINENR', 127.99);", 0, nullptr},
        {"SCANPARA('LINENR', 128);", ErrOutOfRange, nullptr},
        // Pulses shorter than 10 ms are the controller's delay; from 10 ms on the thread sleeps.
        {"VPULSE(0.0099, 1);", 0, "bias 0.25"},
        {"VPULSE(0.01, 1);", 0, "bias 0.25"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Statement);
        // Counting the log before the run lets an error case prove no line reached the device.
        const qsizetype before = rig.Device.Log().size();
        EXPECT_EQ(rig.RunText(Program(c.Statement)), c.Error);
        const QStringList log = rig.Device.Log();
        if (c.Logged != nullptr) {
            // Without this check, log.last() could be a line from an earlier run and pass by
            // chance.
            ASSERT_GT(log.size(), before);
            EXPECT_EQ(log.last(), c.Logged);
        }
        if (c.Error != 0) {
            EXPECT_EQ(log.size(), before) << "nothing reached the device";
        }
    }

    // The line number is taken as given: 10 and 127 both.
    EXPECT_EQ(rig.RunText(Program("SCANPARA('LINENR', 127);")), 0);
    // CurrentLine is atomic, hence the load().
    EXPECT_EQ(ScanParams.CurrentLine.load(), 127);
    EXPECT_EQ(rig.RunText(Program("SCANPARA('LINENR', 10);")), 0);
    EXPECT_EQ(ScanParams.CurrentLine.load(), 10);

    // Where a pulse goes: 9.9 ms to the controller's delay, 10 ms to a sleep.
    EXPECT_EQ(rig.RunText(Program("VPULSE(0.0099, 1);")), 0);
    QStringList log = rig.Device.Log();
    // 0.0099 s goes to the controller as a 9900 µs delay.
    EXPECT_EQ(log.mid(log.size() - 3), (QStringList{"bias 1", "delay 9900", "bias 0.25"}));
    const double before = rig.Device.Clock();
    EXPECT_EQ(rig.RunText(Program("VPULSE(0.01, 1);")), 0);
    log = rig.Device.Log();
    // At 0.01 s there is no delay line; the fake clock moves exactly 10 ms instead.
    EXPECT_EQ(log.mid(log.size() - 2), (QStringList{"bias 1", "bias 0.25"}));
    EXPECT_NEAR(rig.Device.Clock() - before, 0.01, 1e-9);

    ScanParams.Pixels = pixels;
    ScanParams.CurrentLine = line;
}

TEST(ScriptScans, WaitsForTheFrameAndPausesAFastScanThatTookTooLong)
{
    TFakeScriptRig rig;
    const int16_t pixels = ScanParams.Pixels;
    const float speed = ScanParams.Speed;
    const int16_t line = ScanParams.CurrentLine;
    ScanParams.Pixels = 128;
    ScanParams.Speed = 2.0f;

    EXPECT_EQ(rig.RunText(Program("SCANIMAGE; WRITELN('next');")), 0);
    // For 128 pixels at speed 2 the expected time-out is 128 / 2 × 4000 + 1000 = 257000 ms.
    EXPECT_EQ(rig.Device.WaitTimeout(), 128 / 2 * 4000 + 1000);
    EXPECT_EQ(rig.Device.Memo(), QStringList{"next"});

    SCOPED_TRACE("a crawl waits without limit; SCANLINE too, then the scan pauses");
    ScanParams.Speed = 0.05f;
    EXPECT_EQ(rig.RunText(Program("SCANIMAGE;")), 0);
    // -1 is the unlimited wait the fake records for a slow scan.
    EXPECT_EQ(rig.Device.WaitTimeout(), -1);
    ScanParams.Speed = 50.0f;
    EXPECT_EQ(rig.RunText(Program("SCANLINE(3);")), 0);
    EXPECT_EQ(rig.Device.WaitTimeout(), -1);
    // The fake's StartScan stores the requested count in LinesLeft only when a start is allowed.
    EXPECT_EQ(ScanParams.LinesLeft.load(), 3);
    EXPECT_EQ(rig.Device.Log().last(), "pause");

    SCOPED_TRACE("a start the program refuses is error 31, its words in the memo, and nothing waits");
    rig.Device.Starts = false;
    rig.Device.Refusal = "Scan was not paused!?";
    for (const char* statement : {"SCANLINE(3);", "SCANIMAGE;", "SPECTSTART;", "DNCSTART;"}) {
        // Start logs the scan, spectroscopy or resonance note even when refused, so the log grows
        // by exactly that one line: no wait and no pause follow.
        const int before = static_cast<int>(rig.Device.Log().size());
        EXPECT_EQ(rig.RunText(Program(QByteArray(statement) + " WRITELN('next');")), ErrOutOfRange) << statement;
        // The refusal queued by Start is handed over through TakeBoxTexts and is expected as the
        // memo's second-to-last line.
        EXPECT_EQ(rig.Device.Memo().mid(rig.Device.Memo().size() - 2, 1), QStringList{"Scan was not paused!?"});
        EXPECT_EQ(rig.Device.Log().size(), before + 1) << statement << ": no wait, no pause";
    }
    rig.Device.Starts = true;
    rig.Device.Refusal.clear();

    SCOPED_TRACE("the fast scan's time-out stops the scan it reports as stopped");
    rig.Device.FastButton = true;
    // With FastButton down and no frame, the wait returns false; the run still ends with 0 after
    // pausing and writing its message.
    rig.Device.FrameArrives = false;
    EXPECT_EQ(rig.RunText(Program("SCANIMAGE;")), 0);
    EXPECT_EQ(rig.Device.Log().last(), "pause");
    EXPECT_EQ(rig.Device.Memo().last(), "Fast Scan took too long! Scan was stopped!");

    SCOPED_TRACE("LINENR lies between 9 and the pixel count");
    EXPECT_EQ(rig.RunText(Program("SCANPARA('LINENR', 40);")), 0);
    EXPECT_EQ(ScanParams.CurrentLine.load(), 40);
    // With 128 pixels, 9 and 128 are both refused, while 40 is stored as given.
    EXPECT_EQ(rig.RunText(Program("SCANPARA('LINENR', 9);")), ErrOutOfRange);
    EXPECT_EQ(rig.RunText(Program("SCANPARA('LINENR', 128);")), ErrOutOfRange);

    // ScanParams is global, so every field this test changed is put back, LinesLeft included.
    ScanParams.Pixels = pixels;
    ScanParams.Speed = speed;
    ScanParams.CurrentLine = line;
    ScanParams.LinesLeft = 0;
}

TEST(ScriptDataFiles, FileNameStampsTheNameAndStartsANewFile)
{
    TFakeScriptRig rig;
    // 2 January 2026, 03:04:05: day 46024 since 30 December 1899.
    const qint64 stamp = 46024LL * 86400 + 3 * 3600 + 4 * 60 + 5;
    EXPECT_EQ(StampedDataName("run", rig.Device.Now), "run_" + QString::number(stamp));
    // Lines before FILENAME go to NoName.txt; after it, to the stamped name, which starts a new
    // file.
    EXPECT_EQ(rig.RunText(Program("WRITELN('first'); FILENAME('run'); WRITELN('second'); LINE('t', 1, 2);")), 0);
    EXPECT_EQ(rig.Thread().DataName(), "run_" + QString::number(stamp));
    // LINE writes a header and a blank line; DataLines drops only the final empty piece, so the
    // blank line stays as an empty string.
    EXPECT_EQ(rig.DataLines(), (QStringList{"second", "# Point, LineIndex, Time, Ukelvin, X, Y, Z, Slope", QString()}));
    QFile first(rig.Folder() + "data/NoName.txt");
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.readAll(), "first\r\n");

    SCOPED_TRACE("WAIT follows the clock");
    const double before = rig.Device.Clock();
    // WAIT spends its time in SleepMs, so the fake clock moves exactly 2.5 s and the test takes no
    // real time.
    EXPECT_EQ(rig.RunText(Program("WAIT(2.5);")), 0);
    EXPECT_NEAR(rig.Device.Clock() - before, 2.5, 1e-9);
}
