// What File › Save keeps of a scan, as an operator meets it on the bundled
// settings: only a frame measured whole with one set of settings is saved,
// with those settings in its parameter file; anything else is refused with
// a box and writes nothing. The move-by-move scan and the fast scan alike.
// A frame saved whole is what its file says: its rows follow the simulated
// surface whatever the speed, no move of it was clamped at the outputs.

#include "app/BundledProgram.h"
#include "app/CreateForms.h"
#include "core/IniFile.h"
#include "core/SharedState.h"
#include "core/Startup.h"
#include "device/ChannelTable.h"
#include "files/ScanFiles.h"
#include "images/ScaleForm.h"
#include "images/SetupForm.h"
#include "mainwindow/MainQVTForm.h"
#include "platform/FileDialogs.h"
#include "motion/Approach.h"
#include "platform/LocalCommandServer.h"
#include "platform/MessageBoxes.h"
#include "scan/DeviceWorkers.h"
#include "scan/FastScanThread.h"
#include "scan/FeedbackForm.h"
#include "scan/GoXYThread.h"
#include "scan/LevelPage.h"
#include "scan/Levelling.h"
#include "scan/ScanParaForm.h"
#include "support/FileDialogAnswer.h"
#include "support/KeyInput.h"
#include "support/TestSupport.h"
#include "widgets/NumericEdit.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QTimer>
#include <QComboBox>
#include <QLabel>
#include <QStatusBar>
#include <QToolButton>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>

using namespace qvt;

namespace {

class BundledScanFrame : public ::testing::Test {
protected:
    // The program on the bundled settings, saves going to scans/. `fast`: the
    // simulated controller is a type-29 box on a fast clock, the topography
    // streamed.
    // `fastClock` alone: the standard controller on the simulator's fast
    // clock, for what must not depend on the machine's speed. The sample
    // rises `tiltX` (`tiltY`) Z digits per X (Y) digit.
    void Start(bool fast = false, bool fastClock = false, double tiltX = 0.2, double tiltY = 0.1)
    {
        ASSERT_TRUE(program_.Copied);
        saveDir_ = program_.Dir.Path() + "scans";
        ASSERT_TRUE(QDir().mkpath(saveDir_));
        {
            TQVTIniFile main(program_.Dir.Path() + "ini/qvt.ini");
            main.WriteString("Save", "Path", saveDir_);
            main.WriteBool("Save", "AutoSaveScan", false);
            // The tip lands at the scan's gain: on the instrument's clock the
            // approach's slow one would take most of a minute.
            main.WriteString("FeedPara", "Edit5_3Approach", "2000");
            TQVTIniFile sim(program_.Dir.Path() + "ini/sim.ini");
            sim.WriteString("Surface", "StepHeight", "0");
            sim.WriteString("Surface", "GratingHeight", "0");
            sim.WriteString("Surface", "TiltX", QString::number(tiltX));
            sim.WriteString("Surface", "TiltY", QString::number(tiltY));
            if (fast || fastClock)
                sim.WriteString("Clock", "Mode", "Fast");
            if (fast) {
                sim.WriteInteger("Controller", "Type", 29);
                main.WriteBool("Scale", "DAC1CheckBoxFast", true);
            }
            if (beforeCreate_)
                beforeCreate_(main);
        }
        ASSERT_TRUE(program_.Create());
        MainQVTForm->show();
        StartUp();
        // The frames are of the sample: the tip lands first (the start holds it retracted).
        ScanParaForm->DownButton()->click();
        ASSERT_TRUE(test::RunLoopUntil([] { return !DeviceWorkers->Approach().Busy(); }, 120000));
        QCoreApplication::processEvents();
        connect_ = QObject::connect(&DeviceWorkers->GoXYThread(), &TGoXYThread::frameDone, [this] { ++frames_; });
        fastConnect_ =
            QObject::connect(&DeviceWorkers->FastScanThread(), &TFastScanThread::frameDone, [this] { ++frames_; });
        boxes_.Clear();
    }
    void TearDown() override
    {
        QObject::disconnect(connect_);
        QObject::disconnect(fastConnect_);
        if (MainQVTForm != nullptr) {
            EXPECT_TRUE(MainQVTForm->close());
            DestroyAllForms();
        }
    }

    void FileSave() { MainQVTForm->MenuItem("FileSaveItem")->trigger(); }
    // One small frame scanned to its end, the scan parked.
    void ScanAFrame()
    {
        ASSERT_TRUE(ScanParaForm->EnterText("ComboBox1", "16"));
        ASSERT_TRUE(ScanParaForm->EnterText("Edit4", "20"));
        MainQVTForm->RepeatButton()->setChecked(false);
        MainQVTForm->ScanButton()->click();
        ASSERT_TRUE(test::PumpUntil([&] { return frames_ >= 1; }, 120000));
        ASSERT_TRUE(Parked());
    }
    QStringList Sets() const { return QDir(saveDir_).entryList({"*.txt"}, QDir::Files, QDir::Name); }
    QStringList Written() const { return QDir(saveDir_).entryList(QDir::Files | QDir::Hidden); }
    bool Parked() const
    {
        return test::PumpUntil([] { return DeviceWorkers->GoXYThread().Suspended() && !MainQVTForm->ScanButtonDown(); },
                               120000);
    }
    bool FastParked() const
    {
        return test::PumpUntil([] { return DeviceWorkers->FastScanThread().Suspended(); }, 120000);
    }

    // "label : value" of a parameter file.
    static double Header(const QByteArray& text, const QString& label)
    {
        const QRegularExpression line("^" + QRegularExpression::escape(label) + "\\s*:\\s*(\\S+)",
                                      QRegularExpression::MultilineOption);
        const QRegularExpressionMatch m = line.match(QString::fromLatin1(text));
        return m.hasMatch() ? m.captured(1).toDouble() : std::nan("");
    }
    QByteArray Read(const QString& name) const
    {
        QFile file(saveDir_ + "/" + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The set `base` holds a frame of `pixels` rows measured on the sample
    // (a plane, tilted along both axes): a raw topography of that size whose
    // every row holds readings, the row means climbing by one even step. Rows
    // of another frame (another range, centre or pixel count) break the
    // steps (the loop's lag, which a busy machine lengthens on the simulator's
    // real-time clock, leaves each step within the typical one's size of it).
    // Returns the step per nm of range and row, which the range the
    // file tells must explain, or NaN.
    double MeasuredFrame(const QString& base, int pixels, double range)
    {
        const QByteArray bytes = Read(base + "TopographyFwd.int");
        EXPECT_EQ(bytes.size(), 4 * pixels * pixels) << base.toStdString();
        if (bytes.size() != 4 * pixels * pixels)
            return std::nan("");
        std::vector<double> means;
        for (int r = 0; r < pixels; ++r) {
            int zeros = 0;
            double sum = 0.0;
            for (int c = 0; c < pixels; ++c) {
                const int32_t v = qFromLittleEndian<int32_t>(bytes.constData() + 4 * (pixels * r + c));
                zeros += v == 0;
                sum += v;
            }
            EXPECT_LT(zeros, pixels / 2) << base.toStdString() << " row " << r;
            means.push_back(sum / pixels);
        }
        std::vector<double> steps;
        for (int r = 1; r < pixels; ++r)
            steps.push_back(means[r] - means[r - 1]);
        std::vector<double> sorted = steps;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        const double typical = sorted[sorted.size() / 2];
        EXPECT_GT(std::fabs(typical), 5.0) << base.toStdString();
        // The loop may still settle over the first lines after the long move
        // to the frame's start; every later step is even.
        for (size_t r = 3; r < steps.size(); ++r)
            EXPECT_NEAR(steps[r], typical, 0.7 * std::fabs(typical) + 3.0)
                << base.toStdString() << " between rows " << r << " and " << r + 1;
        return typical * pixels / range;
    }

    // Typed into a box of the scan window and Enter: true when it took it.
    static bool Enter(const char* box, const QString& text)
    {
        ScanParaForm->EnterText(box, text);
        return ScanParaForm->Edit(box)->Color() != EditColor::Red;
    }
    // One frame from the Scan button; false when the scan did not run one.
    bool OneFrame()
    {
        frames_ = 0;
        MainQVTForm->RepeatButton()->setChecked(false);
        MainQVTForm->ScanButton()->click();
        return Parked() && frames_ == 1;
    }
    // The rise along each row of the saved raw topography (least squares
    // over the middle half, where the loop has long caught up with the
    // run-in), in Z digits per pixel.
    std::vector<double> RowSlopes(const QString& set, int pixels) const
    {
        const QByteArray bytes = Read(set.chopped(4) + "TopographyFwd.int");
        EXPECT_EQ(bytes.size(), 4 * pixels * pixels) << set.toStdString();
        std::vector<double> slopes;
        if (bytes.size() != 4 * pixels * pixels)
            return slopes;
        const int from = pixels / 4;
        const int to = pixels - pixels / 4;
        for (int r = 0; r < pixels; ++r) {
            double sx = 0, sy = 0, sxx = 0, sxy = 0;
            const int n = to - from;
            for (int c = from; c < to; ++c) {
                const double v = qFromLittleEndian<int32_t>(bytes.constData() + 4 * (pixels * r + c));
                sx += c;
                sy += v;
                sxx += double(c) * c;
                sxy += c * v;
            }
            slopes.push_back((n * sxy - sx * sy) / (n * sxx - sx * sx));
        }
        return slopes;
    }

    test::BundledProgram program_;
    std::function<void(TQVTIniFile&)> beforeCreate_; // the settings as saved before the start
    ScriptedMessageResponder boxes_;
    QString saveDir_;
    int frames_ = 0;
    QMetaObject::Connection connect_;
    QMetaObject::Connection fastConnect_;
};

bool Refused(const QStringList& texts)
{
    return texts.size() == 1 && texts[0].startsWith("The frame is not complete");
}

} // namespace

TEST_F(BundledScanFrame, SaveBeforeAnyScanSaysThereIsNoFrameAndWritesNothing)
{
    Start();
    FileSave();
    EXPECT_EQ(boxes_.Texts(), QStringList{"No scan frame to save!\rScan a frame first."});
    EXPECT_TRUE(Written().isEmpty()) << Written().join(' ').toStdString();
}

// Each setting that shapes the frame, changed while the scan runs: the frame
// under way ends unsaved; the next frame is measured whole with the new value
// and saved with it.
TEST_F(BundledScanFrame, ASettingChangedDuringAScanEndsTheFrameAndTheNextWholeOneIsSavedWithIt)
{
    Start();
    ASSERT_TRUE(ScanParaForm->EnterText("ComboBox1", "32"));
    ASSERT_TRUE(ScanParaForm->EnterText("Edit4", "20"));
    struct TChange {
        const char* Edit;
        const char* Value;
        const char* Label; // in the parameter file
        double Expected;
    };
    const TChange changes[] =
        {
            {"ComboBox1", "16", "xPixel", 16.0}, {"Edit3", "700", "XScanRange", 700.0},
            {"Edit7", "50", "yCenter", 50.0},    {"Edit9", "10", "Angle", 10.0},
            {"Edit4", "10", "Speed", 20.0}, // the file shows twice the lines per second
        };
    double firstSlope = std::nan("");
    for (const TChange& change : changes) {
        SCOPED_TRACE(change.Edit);
        const QStringList before = Sets();
        frames_ = 0;
        MainQVTForm->RepeatButton()->setChecked(true);
        MainQVTForm->ScanButton()->click();
        const int pixels = ScanParams.Pixels.load();
        ASSERT_TRUE(test::PumpUntil([&] { return frames_ == 0 && ScanParams.CurrentLine.load() > pixels / 3; }));
        ASSERT_TRUE(ScanParaForm->EnterText(change.Edit, change.Value));

        // Mid-frame: the rows so far were measured with the old value, the
        // rest will be with the new one. No frame to save.
        FileSave();
        EXPECT_TRUE(Refused(boxes_.Texts())) << boxes_.Texts().join(" / ").toStdString();
        EXPECT_EQ(Sets(), before);
        boxes_.Clear();

        // The frame under way ends; the one after it is measured whole, and
        // the scan stops there.
        ASSERT_TRUE(test::PumpUntil([&] { return frames_ >= 1; }, 120000));
        MainQVTForm->RepeatButton()->setChecked(false);
        ASSERT_TRUE(Parked());
        ASSERT_GE(frames_, 2);
        FileSave();
        EXPECT_TRUE(boxes_.Texts().isEmpty()) << boxes_.Texts().join(" / ").toStdString();
        const QStringList after = Sets();
        ASSERT_EQ(after.size(), before.size() + 1);
        const QString base = after.back().chopped(4);
        const QByteArray header = Read(after.back());
        EXPECT_NEAR(Header(header, change.Label), change.Expected, 1e-3) << header.toStdString();
        EXPECT_EQ(Header(header, "xPixel"), static_cast<double>(ScanParams.Pixels.load()));
        EXPECT_NEAR(Header(header, "XScanRange"), ScanParams.Range.load(), 1e-3);
        const double slope = MeasuredFrame(base, ScanParams.Pixels.load(), Header(header, "XScanRange"));
        if (std::isnan(firstSlope))
            firstSlope = slope;
        EXPECT_NEAR(slope / firstSlope, 1.0, 0.2) << "the range in the file is not the one measured";
        boxes_.Clear();
    }
}

// The fixed level's two slopes, typed on the level page, are both in the
// saved frame's file, each on its own line, as the page shows them.
TEST_F(BundledScanFrame, TheSavedFileStatesEachFixedLevelSlopeOnItsOwnLine)
{
    Start();
    ASSERT_TRUE(ScanParaForm->EnterText("ComboBox1", "16"));
    ASSERT_TRUE(ScanParaForm->EnterText("Edit4", "20"));
    TLevelPage& level = *ScanParaForm->Level();
    level.LevelRadioGroup1Click(LevelFixed);
    level.LabelDblClick(18);
    level.Edit12->setText("1");
    level.Edit12KeyPress(true);
    level.Label22Click();
    level.LabelDblClick(22);
    level.Edit12->setText("-2");
    level.Edit12KeyPress(true);
    const double dx = ScanParams.LevelDxDz.load();
    const double dy = ScanParams.LevelDyDz.load();
    ASSERT_NE(dx, 0.0);
    ASSERT_NE(dy, 0.0);
    ASSERT_NE(dx, dy);

    frames_ = 0;
    MainQVTForm->ScanButton()->click();
    ASSERT_TRUE(test::PumpUntil([&] { return frames_ >= 1; }, 120000));
    ASSERT_TRUE(Parked());
    FileSave();
    EXPECT_TRUE(boxes_.Texts().isEmpty()) << boxes_.Texts().join(" / ").toStdString();
    ASSERT_EQ(Sets().size(), 1);
    // As the level page shows them, in its unit (degrees here: Z and X are both nm).
    const QString header = QString::fromLatin1(Read(Sets().back())); // the file is CP1252
    ASSERT_TRUE(level.Label18->text().endsWith(QString::fromUtf8("°"))) << level.Label18->text().toStdString();
    EXPECT_TRUE(header.contains("\r\ndzdx       : " + level.Label18->text() + "\r\n")) << header.toStdString();
    EXPECT_TRUE(header.contains("\r\ndzdy       : " + level.Label22->text() + "\r\n")) << header.toStdString();
}

// The reported case: 128 pixels, 64 entered part-way, then File › Save.
TEST_F(BundledScanFrame, APixelCountEnteredPartWayLeavesNoFrameToSave)
{
    Start();
    ASSERT_EQ(ScanParams.Pixels.load(), 128);
    ASSERT_TRUE(ScanParaForm->EnterText("Edit4", "40"));
    MainQVTForm->RepeatButton()->setChecked(false);
    MainQVTForm->ScanButton()->click();
    ASSERT_TRUE(test::PumpUntil([] { return ScanParams.CurrentLine.load() > 24; }));
    ASSERT_TRUE(ScanParaForm->EnterText("ComboBox1", "64"));
    FileSave();
    EXPECT_TRUE(Refused(boxes_.Texts())) << boxes_.Texts().join(" / ").toStdString();
    boxes_.Clear();
    // Run to the frame's end: its first rows were never measured at 64.
    ASSERT_TRUE(Parked());
    FileSave();
    EXPECT_TRUE(Refused(boxes_.Texts())) << boxes_.Texts().join(" / ").toStdString();
    EXPECT_TRUE(Written().isEmpty()) << Written().join(' ').toStdString();
}

// SCAN:0 from the command server mid-frame leaves rows of the frame before:
// File › Save refuses instead of mixing two frames.
TEST_F(BundledScanFrame, AScanStoppedByTheCommandServerMidFrameIsNoFrame)
{
    Start();
    ASSERT_TRUE(ScanParaForm->EnterText("ComboBox1", "32"));
    ASSERT_TRUE(ScanParaForm->EnterText("Edit4", "20"));
    MainQVTForm->RepeatButton()->setChecked(true);
    MainQVTForm->ScanButton()->click();
    // Well inside the second frame, whichever way it runs.
    ASSERT_TRUE(test::PumpUntil(
        [&] { return frames_ >= 1 && ScanParams.CurrentLine.load() > 10 && ScanParams.CurrentLine.load() < 22; },
        120000));

    QLocalSocket client;
    client.connectToServer(CommandServerSocketPath(DeviceDriverName));
    ASSERT_TRUE(test::PumpUntil([&] { return client.state() == QLocalSocket::ConnectedState; }));
    client.write("EXECUTE DdeItem SCAN:0\n");
    client.flush();
    QString reply;
    ASSERT_TRUE(test::PumpUntil([&] {
        if (client.canReadLine())
            reply = QString::fromUtf8(client.readLine()).trimmed();
        return !reply.isEmpty();
    }));
    EXPECT_EQ(reply, "OK");
    ASSERT_TRUE(Parked());
    const int line = ScanParams.CurrentLine.load();
    ASSERT_GT(line, 1);
    ASSERT_LT(line, 32);

    FileSave();
    EXPECT_TRUE(Refused(boxes_.Texts())) << boxes_.Texts().join(" / ").toStdString();
    EXPECT_TRUE(Written().isEmpty()) << Written().join(' ').toStdString();
}

// The operator saves a frame: while the Save As dialog waits for a name, a
// remote SCAN:1 is held off as by a waiting box, and the frame asked for is
// the frame saved.
TEST_F(BundledScanFrame, ARemoteScanWaitsWhileTheOperatorsSaveAsDialogIsOpen)
{
    Start();
    ASSERT_NO_FATAL_FAILURE(ScanAFrame());
    boxes_.Clear();

    QLocalSocket client;
    client.connectToServer(CommandServerSocketPath(DeviceDriverName));
    ASSERT_TRUE(test::PumpUntil([&] { return client.state() == QLocalSocket::ConnectedState; }));
    const auto ask = [&](const QByteArray& request) {
        client.write(request + "\n");
        client.flush();
        QString reply;
        test::PumpUntil([&] {
            if (client.canReadLine())
                reply = QString::fromUtf8(client.readLine()).trimmed();
            return !reply.isEmpty();
        });
        return reply;
    };
    TFileDialogsAnswered shown;
    QString reply;
    bool scanStarted = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !reply.isEmpty())
            return;
        reply = ask("EXECUTE DdeItem SCAN:1");
        scanStarted = !DeviceWorkers->GoXYThread().Suspended() || MainQVTForm->ScanButtonDown();
        dialog->setOption(QFileDialog::DontConfirmOverwrite);
        dialog->setDirectory(saveDir_);
        if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"))
            name->setText("held");
        QMetaObject::invokeMethod(static_cast<QDialog*>(dialog), &QDialog::accept, Qt::QueuedConnection);
    });
    poll.start();
    {
        // Qt's file dialog hands its model thread's results over under Qt's own locks.
        const test::UnrecordedByThreadSanitizer dialogsModelThread;
        MainQVTForm->MenuItem("FileSaveAllItem")->trigger();
    }
    poll.stop();
    EXPECT_EQ(reply, "ERROR DdeServer raised Error! | File dialog \"Save As\" is open");
    EXPECT_FALSE(scanStarted) << "a new frame started under the dialog";
    EXPECT_TRUE(boxes_.Texts().filter("not complete").isEmpty()) << boxes_.Texts().join(" / ").toStdString();
    EXPECT_FALSE(QDir(saveDir_).entryList({"held*.txt"}, QDir::Files).isEmpty()) << Written().join(' ').toStdString();
    // The dialog answered, remote commands are served again.
    EXPECT_EQ(ask("EXECUTE DdeItem SCAN:0"), "OK");
}

// Save As with a name the file system cannot take: the box says why, and
// the name does not become the default that every later save fails with.
TEST_F(BundledScanFrame, ASaveAsNameTooLongIsToldAsSuchAndNotKept)
{
    Start();
    ASSERT_NO_FATAL_FAILURE(ScanAFrame());
    const QString basis = MainIni->ReadString("Save", "BasisName", "NoName");
    boxes_.Clear();
    {
        const test::FileDialogAnswer answer(saveDir_ + "/" + QString(245, 'n'));
        MainQVTForm->MenuItem("FileSaveAllItem")->trigger();
    }
    ASSERT_EQ(boxes_.Texts().size(), 1);
    EXPECT_EQ(boxes_.Texts()[0], "File access error\rSave not complete!\r" +
                                     QString::fromLocal8Bit(std::strerror(ENAMETOOLONG)));
    EXPECT_EQ(MainIni->ReadString("Save", "BasisName", "NoName"), basis);
    EXPECT_TRUE(Written().isEmpty()) << Written().join(' ').toStdString();
    boxes_.Clear();
    FileSave();
    EXPECT_EQ(boxes_.Texts(), QStringList{});
    EXPECT_EQ(Sets().size(), 1);
}

// The fast scan's frames, with each setting changed while the stream runs:
// every set the Save button keeps is one frame measured whole with one set of
// settings, and its parameter file tells them; File › Save after the stop
// saves such a frame or refuses.
TEST_F(BundledScanFrame, TheFastScanSavesOnlyFramesMeasuredWholeWithTheSettingsTheyTell)
{
    Start(true);
    ASSERT_TRUE(ScanParaForm->EnterText("ComboBox1", "64"));
    ASSERT_TRUE(ScanParaForm->EnterText("Edit4", "20"));
    MainQVTForm->FastSpeedButton()->click();
    ASSERT_TRUE(MainQVTForm->FastSpeedButtonDown());
    MainQVTForm->SaveButtonMouseUp(true); // shift: the automatic save
    ASSERT_TRUE(MainQVTForm->SaveButtonDown());
    MainQVTForm->RepeatButton()->setChecked(true);
    MainQVTForm->ScanButton()->click();
    ASSERT_TRUE(test::PumpUntil([&] { return frames_ >= 2; }, 120000));

    const char* const edits[] = {"Edit3", "Edit7", "Edit9", "Edit4"};
    const char* const values[] = {"700", "40", "5", "10"};
    for (int k = 0; k < 4; ++k) {
        const int now = frames_;
        ASSERT_TRUE(ScanParaForm->EnterText(edits[k], values[k]));
        ASSERT_TRUE(test::PumpUntil([&] { return frames_ >= now + 3; }, 120000));
    }
    MainQVTForm->ScanButton()->click();
    ASSERT_TRUE(FastParked());
    QCoreApplication::processEvents();
    MainQVTForm->SaveButtonMouseUp(true);
    ASSERT_FALSE(MainQVTForm->SaveButtonDown());

    // Every set: one of the five settings in force, a whole frame of data.
    const QStringList sets = Sets();
    ASSERT_GE(sets.size(), 4);
    std::map<double, int> ranges;
    double firstSlope = std::nan("");
    for (const QString& set : sets) {
        SCOPED_TRACE(set.toStdString());
        const QByteArray header = Read(set);
        const double range = Header(header, "XScanRange");
        ++ranges[range];
        EXPECT_TRUE(range == 1000.0 || range == 700.0) << header.toStdString();
        EXPECT_EQ(Header(header, "xPixel"), 64.0);
        const double slope = MeasuredFrame(set.chopped(4), 64, range);
        if (std::isnan(firstSlope))
            firstSlope = slope;
        EXPECT_NEAR(slope / firstSlope, 1.0, 0.2) << "the range in the file is not the one measured";
    }
    EXPECT_GE(ranges[700.0], 3);
    const QByteArray last = Read(sets.back());
    EXPECT_NEAR(Header(last, "Speed"), 20.0, 1e-3) << last.toStdString();
    EXPECT_NEAR(Header(last, "yCenter"), 40.0, 1e-3) << last.toStdString();
    EXPECT_NEAR(Header(last, "Angle"), 5.0, 1e-3) << last.toStdString();

    // File › Save after the stop: the frame last measured whole, or a refusal.
    boxes_.Clear();
    const int count = static_cast<int>(sets.size());
    FileSave();
    if (boxes_.Texts().isEmpty()) {
        ASSERT_EQ(Sets().size(), count + 1);
        const QByteArray header = Read(Sets().back());
        EXPECT_EQ(Header(header, "XScanRange"), 700.0);
        EXPECT_NEAR(MeasuredFrame(Sets().back().chopped(4), 64, 700.0) / firstSlope, 1.0, 0.2);
    } else {
        EXPECT_TRUE(Refused(boxes_.Texts())) << boxes_.Texts().join(" / ").toStdString();
        EXPECT_EQ(Sets().size(), count);
    }
    MainQVTForm->FastSpeedButton()->click();
}

// At each pixel count the fastest speed the scan window takes scans a frame
// whose every row climbs the plane as it should: each pixel gets its
// controller ticks, none is a jump the loop has no time to follow. A speed
// that leaves a pixel fewer than two ticks is refused at Enter.
TEST_F(BundledScanFrame, TheFastestAcceptedSpeedScansRowsThatFollowTheSurface)
{
    // A gentle plane, which the loop follows at two ticks per pixel.
    const double tilt = 0.02;
    Start(false, true, tilt, tilt);
    ASSERT_TRUE(Enter("Edit3", "1000"));
#ifdef QVT_THREAD_SANITIZER
    // The sanitizer slows the program several times: the largest frame would
    // outlast the test's time; the default build scans it.
    const std::initializer_list<int> counts{512, 1024};
#else
    const std::initializer_list<int> counts{512, 1024, 2048};
#endif
    for (const int pixels : counts) {
        SCOPED_TRACE(pixels);
        ASSERT_TRUE(Enter("Edit4", "1"));
        ASSERT_TRUE(Enter("ComboBox1", QString::number(pixels)));
        // 39062.5 ticks per second, a forward and a backward line per line,
        // two ticks per pixel at least.
        const double fastest = 39062.5 / (2.0 * pixels) / 2.0;
        EXPECT_FALSE(Enter("Edit4", QString::number(std::ceil(fastest * 1.05))));
        const double speed = std::floor(fastest);
        ASSERT_TRUE(Enter("Edit4", QString::number(speed)));
        const QStringList before = Sets();
        ASSERT_TRUE(OneFrame());
        FileSave();
        EXPECT_TRUE(boxes_.Texts().isEmpty()) << boxes_.Texts().join(" / ").toStdString();
        const QStringList after = Sets();
        ASSERT_EQ(after.size(), before.size() + 1);
        const TScanGeometry g = DeviceWorkers->GoXYThread().Geometry();
        const double rise = std::fabs(tilt * g.PixelX + tilt * g.PixelY);
        ASSERT_GT(rise, 0.1);
        const std::vector<double> slopes = RowSlopes(after.back(), pixels);
        int off = 0;
        for (const double s : slopes)
            off += std::fabs(std::fabs(s) / rise - 1.0) > 0.1;
        EXPECT_EQ(off, 0) << "rows that do not follow the plane (" << rise << " digits per pixel), the first "
                          << slopes.front() << ", the middle " << slopes[slopes.size() / 2];
        boxes_.Clear();
    }
}

// A rotated area whose far corner would leave the X output is refused at
// Enter, though its start corner and both edges from it lie inside.
TEST_F(BundledScanFrame, AnAreaWhoseFarCornerLeavesTheOutputsIsRefusedAtEnter)
{
    Start(false, true);
    ASSERT_TRUE(Enter("ComboBox1", "32"));
    ASSERT_TRUE(Enter("Edit3", "1000"));
    ASSERT_TRUE(Enter("Edit9", "-30"));
    EXPECT_FALSE(Enter("Edit7", "1300"));
    ASSERT_TRUE(Enter("Edit9", "45"));
    EXPECT_FALSE(Enter("Edit8", "1000"));
}

// Settings › Scale narrows X under a running scan so that its frame no
// longer fits: the scan stops and says why; no frame with clamped places
// is saved as whole.
TEST_F(BundledScanFrame, AScaleReloadThatCutsTheRunningFrameStopsTheScan)
{
    Start();
    ASSERT_TRUE(Enter("ComboBox1", "32"));
    ASSERT_TRUE(Enter("Edit4", "10"));
    ASSERT_TRUE(Enter("Edit3", "1000"));
    ASSERT_TRUE(Enter("Edit7", "1000"));
    ASSERT_TRUE(Enter("Edit8", "1000"));
    MainQVTForm->SetAdminLevel(2); // the set-up level reaches Settings › Scale
    QAction* scaleItem = MainQVTForm->MenuItem("ScaleItem");
    ASSERT_NE(scaleItem, nullptr);
    scaleItem->trigger();
    ASSERT_NE(ScaleForm, nullptr);
    MainQVTForm->RepeatButton()->setChecked(true);
    MainQVTForm->ScanButton()->click();
    frames_ = 0;
    ASSERT_TRUE(test::PumpUntil([] { return ScanParams.CurrentLine.load() > 10; }, 120000));
    for (const int slot : {SlotX, SlotY}) {
        QLineEdit* cell = ScaleForm->EditCell(slot, "Edit4");
        ASSERT_NE(cell, nullptr);
        cell->selectAll();
        test::TypeAndEnter(cell, "25000");
    }
    ASSERT_TRUE(Parked());
    ASSERT_EQ(frames_, 0) << "the first frame ended before the reload";
    EXPECT_EQ(MainQVTForm->statusBar()->currentMessage(), QString::fromLatin1(ScanOutsideRangeText));
    EXPECT_EQ(ScanParaForm->Edit("Edit3")->Color(), EditColor::Red);
    FileSave();
    EXPECT_EQ(boxes_.Texts().size(), 1) << boxes_.Texts().join(" / ").toStdString();
    EXPECT_TRUE(Sets().isEmpty()) << Sets().join(' ').toStdString();
}

// Whatever else shapes the readings (the feedback set and mode, the plane
// correction, the retract), changed in the middle of a single frame, leaves
// that frame unsaveable (rows of two settings); the next frame is saved with
// the new value in its file.
TEST_F(BundledScanFrame, AFeedbackOrLevelChangeMidFrameLeavesNoWholeFrame)
{
    // A level sample: the press watch that each loop change starts reads Z
    // climbing a tilted one under the scan as a press.
    Start(false, false, 0.0, 0.0);
    ASSERT_TRUE(Enter("ComboBox1", "32"));
    ASSERT_TRUE(Enter("Edit4", "10"));
    struct TChange {
        const char* Name;
        std::function<void()> Make;
        const char* Label; // in the parameter file, or null
        double Expected;
    };
    TLevelPage& level = *ScanParaForm->Level();
    level.LevelRadioGroup1Click(LevelFixed);
    const auto typeSlope = [&level](int tag, const char* value) {
        level.LabelDblClick(tag);
        level.Edit12->setText(value);
        level.Edit12KeyPress(true);
    };
    const double ki = ScanParaForm->Edit("Edit5")->text().toDouble();
    const TChange changes[] = {
        {"set point", [] { ScanParaForm->EnterText("Edit1", "0.3"); }, "SetPoint", 0.3},
        {"bias", [] { ScanParaForm->EnterText("Edit2", "0.25"); }, "Bias", 0.25},
        {"Ki", [ki] { ScanParaForm->EnterText("Edit5", QString::number(ki * 2 + 10)); }, "Ki", ki * 2 + 10},
        {"level slope", [&] { typeSlope(18, "1"); }, nullptr, 0.0},
        {"feedback mode",
         [] {
             // The Feedback window's mode list, as the operator picks from it.
             const int mode = MicroscopeState.FeedbackMode.load() == FeedbackSTM ? FeedbackCmAFM : FeedbackSTM;
             QComboBox* modes = feedbackForm->ComboBox1();
             modes->setCurrentIndex(mode + 1);
             emit modes->activated(mode + 1);
         },
         nullptr, 0.0},
    };
    for (const TChange& change : changes) {
        SCOPED_TRACE(change.Name);
        frames_ = 0;
        MainQVTForm->RepeatButton()->setChecked(false);
        MainQVTForm->ScanButton()->click();
        ASSERT_TRUE(test::PumpUntil([] { return ScanParams.CurrentLine.load() > 4; }, 120000));
        change.Make();
        ASSERT_TRUE(Parked());
        ASSERT_EQ(frames_, 1);
        const QStringList before = Sets();
        FileSave();
        ASSERT_EQ(boxes_.Texts().size(), 1) << boxes_.Texts().join(" / ").toStdString();
        EXPECT_TRUE(boxes_.Texts()[0].startsWith("The frame is not complete")) << boxes_.Texts()[0].toStdString();
        EXPECT_EQ(Sets(), before);
        boxes_.Clear();

        ASSERT_TRUE(OneFrame());
        FileSave();
        EXPECT_TRUE(boxes_.Texts().isEmpty()) << boxes_.Texts().join(" / ").toStdString();
        ASSERT_EQ(Sets().size(), before.size() + 1);
        const QByteArray header = Read(Sets().back());
        if (change.Label != nullptr) {
            EXPECT_NEAR(Header(header, change.Label), change.Expected, 1e-3) << header.toStdString();
        }
        boxes_.Clear();
    }
    // The slopes in the file are the page's, in its unit.
    const QString header = QString::fromLatin1(Read(Sets().back()));
    EXPECT_TRUE(header.contains("dzdx       : " + level.Label18->text())) << header.toStdString();

    // Up part-way through a frame, and a whole frame measured retracted:
    // neither is a frame of the surface.
    const QStringList before = Sets();
    MainQVTForm->ScanButton()->click();
    ASSERT_TRUE(test::PumpUntil([] { return ScanParams.CurrentLine.load() > 4; }, 120000));
    ScanParaForm->UpButton()->click();
    ASSERT_TRUE(Parked());
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        if (frame == 1)
            ASSERT_TRUE(OneFrame());
        boxes_.Clear();
        FileSave();
        ASSERT_EQ(boxes_.Texts().size(), 1);
        // The whole frame says why, not "64 of 64 lines measured".
        if (frame == 0)
            EXPECT_TRUE(boxes_.Texts()[0].startsWith("The frame is not complete")) << boxes_.Texts()[0].toStdString();
        else
            EXPECT_EQ(boxes_.Texts()[0], QString::fromLatin1(RetractedFrameText));
        EXPECT_EQ(Sets(), before);
    }
    // The Save button's status line at the end of a retracted frame says so too.
    MainQVTForm->SaveButtonMouseUp(true); // shift: the automatic save
    ASSERT_TRUE(MainQVTForm->SaveButtonDown());
    boxes_.Clear();
    ASSERT_TRUE(OneFrame());
    EXPECT_EQ(MainQVTForm->statusBar()->currentMessage(), QString::fromLatin1(FrameRetractedNotSavedText));
    EXPECT_EQ(Sets(), before);
}

// A line scan's file says so.
TEST_F(BundledScanFrame, ALineScansFileSaysItIsALineScan)
{
    Start(false, true);
    ASSERT_TRUE(Enter("ComboBox1", "16"));
    ASSERT_TRUE(Enter("Edit4", "20"));
    MainQVTForm->MenuItem("N1D1")->trigger();
    ASSERT_TRUE(OneFrame());
    FileSave();
    EXPECT_TRUE(boxes_.Texts().isEmpty()) << boxes_.Texts().join(" / ").toStdString();
    ASSERT_EQ(Sets().size(), 1);
    EXPECT_EQ(Header(Read(Sets().back()), "LineScan"), 1.0) << Read(Sets().back()).toStdString();
    MainQVTForm->MenuItem("N2D1")->trigger();
}

// A channel ticked in the acquisition window while a frame runs fills its
// window from that line on, but is no part of that frame: the status line
// says so when ticked and again when the frame is saved without it; the
// next frame has it.
TEST_F(BundledScanFrame, AChannelTickedDuringAFrameJoinsAtTheNextAndIsSaidSo)
{
    Start();
    ASSERT_TRUE(Enter("ComboBox1", "32"));
    ASSERT_TRUE(Enter("Edit4", "10"));
    ASSERT_NE(SetupForm, nullptr);
    TMyCheckBox* error = SetupForm->Box(FirstAdcSlot, PlaneFwd);
    ASSERT_NE(error, nullptr);
    ASSERT_FALSE(error->isChecked());
    frames_ = 0;
    MainQVTForm->RepeatButton()->setChecked(false);
    MainQVTForm->ScanButton()->click();
    ASSERT_TRUE(test::PumpUntil([] { return ScanParams.CurrentLine.load() > 4; }, 120000));
    error->click();
    ASSERT_TRUE(error->isChecked());
    const TDaten& buffer = DeviceWorkers->GoXYThread().Channels[ImageChannelIndex(FirstAdcSlot, PlaneFwd)];
    const QString name = buffer.Name + buffer.Suffix;
    EXPECT_EQ(MainQVTForm->statusBar()->currentMessage(), ChannelJoinsNextFrameText(name));
    ASSERT_TRUE(Parked());
    ASSERT_EQ(frames_, 1) << "the frame ended before the channel was ticked";

    FileSave();
    EXPECT_TRUE(boxes_.Texts().isEmpty()) << boxes_.Texts().join(" / ").toStdString();
    ASSERT_EQ(Sets().size(), 1);
    EXPECT_EQ(MainQVTForm->statusBar()->currentMessage(), ChannelsNotInFrameText(name));
    const QString first = Sets().back().chopped(4);
    EXPECT_FALSE(Read(Sets().back()).contains(name.toLatin1()));
    EXPECT_FALSE(QFile::exists(saveDir_ + "/" + first + name + ".int"));

    ASSERT_TRUE(OneFrame());
    FileSave();
    ASSERT_EQ(Sets().size(), 2);
    EXPECT_TRUE(Read(Sets().back()).contains(name.toLatin1()));
    EXPECT_TRUE(QFile::exists(saveDir_ + "/" + Sets().back().chopped(4) + name + ".int"));
}

// The saved scan area leaves X: the box shows it refused, and no scan runs
// on a geometry nobody entered until a valid one is entered.
TEST_F(BundledScanFrame, ASavedAreaRefusedAtTheStartScansNothingUntilOneIsEntered)
{
    beforeCreate_ = [](TQVTIniFile& main) {
        main.WriteString("ScanPara", "ComboBox1", "16");
        main.WriteString("ScanPara", "Edit4", "20");
        main.WriteString("ScanPara", "Edit7", "-1000");
        main.WriteString("ScanPara", "Edit8", "1000");
        main.WriteString("ScanPara", "Edit9", "-30");
    };
    Start(false, true);
    ASSERT_EQ(ScanParaForm->Edit("Edit7")->Color(), EditColor::Red);
    EXPECT_FALSE(OneFrame());
    EXPECT_FALSE(MainQVTForm->ScanButton()->isChecked());
    EXPECT_EQ(MainQVTForm->statusBar()->currentMessage(), QString::fromLatin1(ScanAreaUnsetText));
    ASSERT_TRUE(Enter("Edit9", "0"));
    ASSERT_TRUE(Enter("Edit7", "0"));
    ASSERT_TRUE(OneFrame());
    FileSave();
    ASSERT_EQ(Sets().size(), 1) << boxes_.Texts().join(" / ").toStdString();
    EXPECT_DOUBLE_EQ(Header(Read(Sets()[0]), "Angle"), 0.0);
}
