#include "app/CreateForms.h"
#include "calib/ScannerForm.h"
#include "core/IniFile.h"
#include "core/SharedState.h"
#include "core/Startup.h"
#include "device/ChannelTable.h"
#include "device/InOutForm.h"
#include "images/SetupForm.h"
#include "mainwindow/MainQVTForm.h"
#include "platform/MessageBoxes.h"
#include "scan/ScanParaForm.h"

#include "scan/DeviceWorkers.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QImage>
#include <QThread>
#include <QToolButton>

#include <chrono>
#include <memory>
#include <gtest/gtest.h>

using namespace qvt;

TEST(StartupSequence, CreatesTheWindowsInOrderAndOpensTheSimulatedController)
{
    test::TempDir dir;
    dir.WriteFile("ini/lab.ini", QByteArray("[Main]\r\nDeviceDriverName=SIM\r\nUserIni=op\r\n") + test::DriveScaleSections);
    dir.WriteFile("SoftLin.ini", "[SoftLin]\r\nRange1=50\r\nX1=1\r\nY1=1\r\n");
    dir.WriteFile("op.ini", "[Main]\r\n");
    dir.WriteFile("QVT_Manual.html", "");
    ScriptedMessageResponder boxes;
    LoadDriverName(dir.Path(), {"qvt", "lab"});
    int exitCode = -1;
    ASSERT_TRUE(CreateAllForms("lab", exitCode));
    EXPECT_TRUE(boxes.Texts().isEmpty()) << boxes.LastText().toStdString();
    ASSERT_NE(MainQVTForm, nullptr);
    EXPECT_EQ(MainQVTForm->windowTitle(), "QVT lab");
    EXPECT_EQ(MainIni->FileName(), dir.Path() + "ini/lab.ini");
    ASSERT_NE(InOutForm, nullptr);
    EXPECT_TRUE(InOutForm->IsOpen());
    // The parameter window lives inside the main window.
    ASSERT_NE(ScanParaForm, nullptr);
    EXPECT_EQ(MainQVTForm->ParameterDock()->widget(), ScanParaForm);

    // What exists so far was created in the fixed order, device window second.
    int previous = -1;
    for (const QString& name : CreatedForms()) {
        const int index = FormCreationIndex(name);
        EXPECT_GT(index, previous) << name.toStdString();
        previous = index;
    }
    ASSERT_GE(CreatedForms().size(), 2u);
    EXPECT_EQ(CreatedForms()[1], "TInOutForm");
    EXPECT_NE(std::find(CreatedForms().begin(), CreatedForms().end(), "TScanParaForm"), CreatedForms().end());

    StartUp();
    EXPECT_TRUE(MainIni->ValueExists("Main", "DeviceDriverIOCTLFreq"));
    EXPECT_FALSE(MainQVTForm->ScanButtonDown()); // no numbered box: no scan of its own
    DestroyAllForms();
    EXPECT_EQ(MainIni, nullptr);
    EXPECT_EQ(InOutForm, nullptr);
    EXPECT_EQ(ScanParaForm, nullptr);
    EXPECT_EQ(MainQVTForm, nullptr);
}

TEST(StartupSequence, MissingSettingsEndTheStartWithAFailureAndANamedFile)
{
    test::TempDir dir;
    ScriptedMessageResponder boxes;
    LoadDriverName(dir.Path(), {"qvt", "nowhere"});
    int exitCode = 0;
    EXPECT_FALSE(CreateAllForms("nowhere", exitCode));
    EXPECT_NE(exitCode, 0);
    EXPECT_EQ(boxes.Texts().value(0), "HelpFile \"QVT_Manual.html\" not found in\r" + dir.Path() + "\r");
    EXPECT_EQ(boxes.LastText(),
              "File " + dir.Path() + "ini/nowhere.ini not found!\rPlease check start parameter and *.ini file!");
    DestroyAllForms();

    // A missing user file is reported and the start goes on.
    dir.WriteFile("nouser.ini", "[Main]\r\nUserIni=ghost\r\nDeviceDriverName=SIM\r\n");
    dir.WriteFile("QVT_Manual.html", "");
    boxes.Clear();
    LoadDriverName(dir.Path(), {"qvt", "nouser"});
    ASSERT_TRUE(CreateAllForms("nouser", exitCode));
    EXPECT_EQ(boxes.Texts().value(0), "File " + dir.Path() + "ghost.ini not found!\rPlease check *.ini file!");
    DestroyAllForms();
}

TEST(StartupSequence, AnUnknownDriverEndsTheStartWithAFailureAndSendsNothing)
{
    test::TempDir dir;
    dir.WriteFile("real.ini", "[Main]\r\nDeviceDriverName=QVT\r\n");
    dir.WriteFile("user.ini", "[Main]\r\n");
    dir.WriteFile("QVT_Manual.html", "");
    ScriptedMessageResponder boxes;
    LoadDriverName(dir.Path(), {"qvt", "real"});
    int exitCode = 0;
    EXPECT_FALSE(CreateAllForms("real", exitCode));
    EXPECT_NE(exitCode, 0);
    EXPECT_TRUE(boxes.Texts().contains("Device-driver not running!\rCannot connect to QVT-Card!"));
    EXPECT_TRUE(boxes.Texts().contains("Device-Driver not started!\rProgram aboarded!"));
    EXPECT_GE(boxes.BeepCount(), 1);
    EXPECT_FALSE(InOutForm->IsOpen());
    DestroyAllForms();
}

namespace {

using qvt::test::PumpUntil;

} // namespace

TEST(StartupSequence, TheBundledSettingsRunAScanOnTheSimulatorAndEndCleanly)
{
    // The settings the build puts beside the program, in a folder of their own.
    test::TempDir dir;
    ASSERT_TRUE(test::CopyBundledSettings(dir));
    // The bundled settings switch the command server on: its socket goes to a
    // runtime folder of this test's own.
    test::TempDir runtime;
    struct RestoreRuntime {
        QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        ~RestoreRuntime() { qputenv("XDG_RUNTIME_DIR", saved); }
    } restoreRuntime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.Path().chopped(1)));
    ScriptedMessageResponder boxes;
    LoadDriverName(dir.Path(), {"qvt"});
    int exitCode = -1;
    ASSERT_TRUE(CreateAllForms("qvt", exitCode));
    EXPECT_TRUE(QFile::exists(runtime.Path() + "qvt-SIM.dde"));
    MainQVTForm->resize(1600, 1000);
    MainQVTForm->show();
    QCoreApplication::processEvents();
    // The link's calibration and echo test on a clock of their own (20 µs a
    // reading), so a busy machine cannot make the link look unstable.
    auto linkTime = std::make_shared<double>(0.0);
    InOutForm->LinkClock = [linkTime] { return *linkTime += 20e-6; };
    StartUp();
    // With the bundled settings and manual the start asks nothing of anyone.
    EXPECT_TRUE(boxes.Texts().isEmpty()) << boxes.Texts().join(" / ").toStdString();
    EXPECT_GE(MainIni->ReadInteger("Main", "DeviceDriverIOCTLFreq", 0), 1000);

    // The topography's forward and backward windows are open from the start.
    ASSERT_NE(SetupForm, nullptr);
    EXPECT_EQ(MainQVTForm->ImageWindows().size(), 2);

    // A small, quick frame: 64 lines of 6400 X digits at 20 lines per second.
    ASSERT_NE(ScanParaForm, nullptr);
    EXPECT_TRUE(ScanParaForm->EnterText("ComboBox1", "64"));
    EXPECT_TRUE(ScanParaForm->EnterText("Edit4", "20"));
    EXPECT_TRUE(ScanParaForm->EnterText("Edit3", QString::number(6400.0 * ChannelTable[SlotX].Factor.load())));
    MainQVTForm->ScanButton()->click();
    EXPECT_TRUE(MainQVTForm->ScanButtonDown());
    ASSERT_TRUE(PumpUntil([] { return ScanParams.CurrentLine.load() > 12; }));
    MainQVTForm->ScanButton()->click(); // released: the scan stops
    ASSERT_TRUE(PumpUntil([] { return DeviceWorkers->GoXYThread().Suspended(); }));
    QCoreApplication::processEvents();

    const QImage shot = MainQVTForm->grab().toImage();
    QDir().mkpath("temp");
    EXPECT_TRUE(shot.save("temp/BundledMainWindow.png"));
    // The scanner window as Settings/Scanner opens it: the bundled calibration in use.
    ASSERT_NE(ScannerForm, nullptr);
    ScannerForm->show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(ScannerForm->SoftLinActive());
    EXPECT_TRUE(ScannerForm->grab().toImage().save("temp/BundledScannerWindow.png"));
    ScannerForm->hide();

    EXPECT_TRUE(MainQVTForm->close());
    DestroyAllForms();
    EXPECT_TRUE(boxes.Texts().isEmpty()) << boxes.LastText().toStdString();
    // The next start finds what this one kept.
    const TQVTIniFile user(dir.Path() + "user.ini");
    EXPECT_TRUE(user.ValueExists("Main", "RepeatButton"));
}
