// A first start on the bundled settings as a new operator meets it: keys go
// where the operator types them, tool windows open in places of their own on
// the screen, and the calibration tool starts from the simulated wiring.

#include "app/BundledProgram.h"
#include "app/CreateForms.h"
#include "calib/AutoOffsetForm.h"
#include "calib/ScaleADDAForm.h"
#include "calib/ScannerForm.h"
#include "calib/SlidForm.h"
#include "core/IniFile.h"
#include "core/SharedState.h"
#include "core/Startup.h"
#include "device/ChannelTable.h"
#include "device/InOutForm.h"
#include "images/ScaleForm.h"
#include "images/SetupForm.h"
#include "lockin/DncForm.h"
#include "lockin/LockInOptionForm.h"
#include "lockin/LockinForm.h"
#include "lockin/MultiLockInForm.h"
#include "lockin/MultiLockInOptionForm.h"
#include "lockin/Oszi2Form.h"
#include "lockin/Oszi2OptionForm.h"
#include "lockin/OsziForm.h"
#include "mainwindow/AboutQVTBox.h"
#include "mainwindow/AdminForm.h"
#include "mainwindow/MainQVTForm.h"
#include "mainwindow/MiscForm.h"
#include "motion/CoarseForm.h"
#include "motion/CrosshairsForm.h"
#include "motion/JoystickForm.h"
#include "navigator/SelForm.h"
#include "optics/CameraForm.h"
#include "optics/LEDForm.h"
#include "platform/MessageBoxes.h"
#include "scan/FeedbackForm.h"
#include "scan/ScanParaForm.h"
#include "scan/SmartFeedbackForm.h"
#include "sim/SimController.h"
#include "sim/SimWiring.h"
#include "spectro/SpektForm.h"
#include "spectro/SpektOptionForm.h"
#include "support/ControlWalk.h"
#include "support/TestSupport.h"
#include "view3d/A3DForm.h"
#include "widgets/NumericEdit.h"
#include "widgets/OnScreen.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLayout>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

using namespace qvt;

namespace {

// The bundled program started in a folder of its own on the simulator.
class BundledFirstStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test::CopyBundledSettings(dir_));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.Path().chopped(1)));
        // Positions are read as on the full-HD desktop they were laid out for.
        if (ReadAsFullHd())
            TQVTIniFile::SetDesktopWidthForTests(1920);
        LoadDriverName(dir_.Path(), {"qvt"});
        int exitCode = -1;
        ASSERT_TRUE(CreateAllForms("qvt", exitCode));
        auto linkTime = std::make_shared<double>(0.0);
        InOutForm->LinkClock = [linkTime] { return *linkTime += 20e-6; };
        MainQVTForm->show();
        QCoreApplication::processEvents();
        StartUp();
        if (AboutQVTBox != nullptr)
            AboutQVTBox->hide();
        sim_ = dynamic_cast<sim::SimController*>(InOutForm->Driver());
        ASSERT_NE(sim_, nullptr);
    }
    virtual bool ReadAsFullHd() const { return true; }
    void TearDown() override
    {
        if (MainQVTForm != nullptr) {
            MainQVTForm->close();
            DestroyAllForms();
        }
        qputenv("XDG_RUNTIME_DIR", savedRuntime_);
        TQVTIniFile::SetDesktopWidthForTests(0);
    }

    test::TempDir dir_;
    test::TempDir runtime_;
    QByteArray savedRuntime_ = qgetenv("XDG_RUNTIME_DIR");
    ScriptedMessageResponder boxes_;
    sim::SimController* sim_ = nullptr;
};

} // namespace

TEST_F(BundledFirstStart, ThePasswordBoxTakesTheKeysAndTheInstrumentKeepsItsKi)
{
    // The operator last typed in the parameter window's Ki edit.
    auto* ki = ScanParaForm->findChild<TNumericEdit*>("Edit5");
    ASSERT_NE(ki, nullptr);
    ki->window()->activateWindow();
    ki->setFocus();
    QCoreApplication::processEvents();
    const float kiBefore = MicroscopeState.FeedbackSets[FeedbackSetIndex(MicroscopeState.FeedbackMode)].Ki;
    const int32_t wordBefore = sim_->Feedback().IntegralGain;

    MainQVTForm->SetAdminLevel(0);
    MainQVTForm->MenuItem("MakemeAdminItem")->trigger();
    QCoreApplication::processEvents();
    auto* box = MainQVTForm->findChild<TAdminForm*>();
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(box->isVisible());
    // The box holds the keyboard: its edit has the focus ...
    EXPECT_EQ(QApplication::focusWidget(), box->Edit1());
    EXPECT_EQ(QApplication::activeModalWidget(), box);
    QTest::keyClicks(QApplication::focusWidget(), "1799");
    EXPECT_EQ(box->Edit1()->text(), "1799");
    // ... and keys the desktop still hands to the window typed in before
    // (no window manager moves the focus) do not reach it.
    for (const char c : {'1', '7', '9', '9'})
        QTest::keyClick(ki->window()->windowHandle(), c);
    QTest::keyClick(ki->window()->windowHandle(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(MicroscopeState.FeedbackSets[FeedbackSetIndex(MicroscopeState.FeedbackMode)].Ki, kiBefore);
    EXPECT_EQ(sim_->Feedback().IntegralGain, wordBefore);
    EXPECT_EQ(ki->Color(), EditColor::White);

    // A wrong password of a length no stored one has leaves the box open; Esc closes it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(box->isVisible());
    QPointer<TAdminForm> gone = box;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(test::PumpUntil([&] { return gone.isNull(); }));
    EXPECT_EQ(MainQVTForm->AdminLevel(), 0);
}

namespace {

// A window's frame as a window manager draws it: the stored place is its
// top-left corner, a title bar and borders come around the window.
constexpr int TitleBar = 30;
constexpr int Border = 4;

// Two frames are beside each other when one continues the other within a
// small gap (room for a desktop's top panel), side by side or one above the other.
bool Beside(const QRect& a, const QRect& b)
{
    constexpr int Gap = 48;
    const bool sideBySide = a.top() <= b.bottom() && b.top() <= a.bottom() &&
                            ((b.left() > a.right() && b.left() - a.right() <= Gap) ||
                             (a.left() > b.right() && a.left() - b.right() <= Gap));
    const bool stacked = a.left() <= b.right() && b.left() <= a.right() &&
                         ((b.top() > a.bottom() && b.top() - a.bottom() <= Gap) ||
                          (a.top() > b.bottom() && a.top() - b.bottom() <= Gap));
    return sideBySide || stacked;
}

std::string Text(const QRect& r)
{
    return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

} // namespace

TEST_F(BundledFirstStart, WindowsUsedTogetherOpenBesideEachOtherWithoutCoveringOne)
{
    // Two windows are made when their menu entry asks for them.
    MainQVTForm->SetAdminLevel(2);
    MainQVTForm->MenuItem("AutoOffsetItem")->trigger();
    MainQVTForm->MenuItem("ScaleItem")->trigger();
    MainQVTForm->MenuItem("OsziItem")->trigger();
    QCoreApplication::processEvents();
    struct Place {
        const char* section;
        QWidget* window;
        bool user = false;
    };
    const std::vector<Place> places = {
        {"Spekt", SpektForm, true},
        {"SpektOpt", SpektOptionForm, true},
        {"Coarse", CoarseForm},
        {"Crosshairs", CrosshairsForm},
        {"CrosshairsOpt", CrosshairsOptionForm},
        {"dnc", dncForm},
        {"dncopt", LockInOptionForm},
        {"Sel", SelForm},
        {"Oszi2", Oszi2Form},
        {"osziopt", Oszi2OptionForm},
        {"Slid", SlidForm},
        {"Lockin", LockinForm},
        {"MultiLockin", MultiLockInForm},
        {"MultiLockinOpt", MultiLockInOptionForm},
        {"Scale", ScaleForm},
        {"Microscope", feedbackForm},
        {"AutoOffset", AutoOffsetForm},
        {"Misc", MiscForm},
        {"Joystick", JoystickForm},
        {"LED", LEDForm},
        {"SmartFeedback", SmartFeedbackForm},
        {"ScannerWin", ScannerForm},
        {"TestMic", ScaleADDAForm},
        {"Setup", SetupForm},
        {"Camera", CameraForm},
        {"Oszi", OsziForm},
    };
    // Each window's frame where it opens on the 1920 x 1080 desktop the
    // bundled places are made for, at the size it opens with.
    const QRect desktop(0, 0, 1920, 1080);
    const QRect main = MainQVTForm->geometry();
    std::map<QString, QRect> frames;
    if (qEnvironmentVariableIsSet("QVT_WALK_FRAMES"))
        std::cout << "frame main " << Text(MainQVTForm->frameGeometry()) << "\n";
    for (const Place& p : places) {
        ASSERT_NE(p.window, nullptr) << p.section;
        const TQVTIniFile& ini = p.user ? *UserIni : *MainIni;
        const QPoint pos(ini.ReadInteger(p.section, "FormPosLeft", -1), ini.ReadInteger(p.section, "FormPosTop", -1));
        QWidget* w = p.window;
        if (w->layout() != nullptr)
            w->layout()->activate();
        const QSize size =
            w->isVisible() || w->testAttribute(Qt::WA_Resized) ? w->size() : w->sizeHint().expandedTo(w->minimumSize());
        const QRect frame(pos, size + QSize(2 * Border, TitleBar + Border));
        frames[p.section] = frame;
        if (qEnvironmentVariableIsSet("QVT_WALK_FRAMES"))
            std::cout << "frame " << p.section << " " << Text(frame) << "\n";
        EXPECT_TRUE(desktop.contains(frame)) << p.section << " at " << Text(frame);
        // Right of the main window's middle, or below the main window where the
        // windows used with it leave no room on the right.
        // The scale table leaves the right to the AD/DA tool it is used with and
        // lies over the foot of the main window.
        const bool overFoot = p.window == ScaleForm && frame.top() > main.center().y();
        EXPECT_TRUE(pos.x() > main.center().x() || frame.top() > main.bottom() || overFoot)
            << p.section << " at " << Text(frame) << " opens over the main window's work area";
    }

    // The windows the operator uses at one time, each options window beside
    // the one it serves: the spectroscopy with its options, the navigator
    // that sets its point and runs the scripts, and the oscilloscope that
    // watches the signals, or the oscilloscope with its own options; the resonance tool with its options and the multi
    // lock-in, whose formulas follow the resonance, or else the second
    // lock-in; the Feedback window, whose lock-in switch opens the resonance
    // tool; a script's spectroscopy and resonance runs beside the navigator;
    // the simple oscilloscope beside the Feedback window whose input it
    // shows; the alignment display with its options and the coarse motion.
    const std::vector<std::vector<QString>> together = {
        {"Spekt", "SpektOpt", "Sel", "Oszi2"},
        {"Oszi2", "osziopt", "Spekt", "Sel"},
        {"dnc", "dncopt", "MultiLockin", "MultiLockinOpt"},
        {"dnc", "dncopt", "Lockin", "Microscope"},
        {"Sel", "Spekt", "dnc"},
        {"Microscope", "Oszi"},
        {"Crosshairs", "CrosshairsOpt", "Coarse", "LED", "Joystick", "Camera"},
        {"Spekt", "SpektOpt", "Oszi", "osziopt", "Oszi2"},
        {"Scale", "TestMic", "AutoOffset"},
    };
    const std::vector<std::pair<QString, QString>> servedBy = {
        {"SpektOpt", "Spekt"},           {"dncopt", "dnc"}, {"MultiLockinOpt", "MultiLockin"}, {"osziopt", "Oszi2"},
        {"CrosshairsOpt", "Crosshairs"},
    };
    for (const auto& group : together) {
        for (size_t i = 0; i < group.size(); ++i) {
            for (size_t j = i + 1; j < group.size(); ++j) {
                const QRect a = frames.at(group[i]);
                const QRect b = frames.at(group[j]);
                EXPECT_FALSE(a.intersects(b)) << group[i].toStdString() << " " << Text(a) << " covers "
                                              << group[j].toStdString() << " " << Text(b);
            }
        }
    }
    for (const auto& [options, window] : servedBy)
        EXPECT_TRUE(Beside(frames.at(options), frames.at(window)))
            << options.toStdString() << " " << Text(frames.at(options)) << " is not beside " << window.toStdString()
            << " " << Text(frames.at(window));

    // The screen here is smaller: every window that opens is moved onto it,
    // as far as it fits.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_LT(screen.width(), desktop.width());
    for (const Place& p : places) {
        QWidget* w = p.window;
        if (w == MultiLockInOptionForm && !MultiLockInPresent)
            continue;
        w->show();
        QCoreApplication::processEvents();
        const QRect g = w->frameGeometry();
        EXPECT_TRUE(screen.contains(g.topLeft())) << p.section << " at " << Text(g);
        if (g.width() <= screen.width()) {
            EXPECT_GE(screen.right(), g.right()) << p.section << " at " << Text(g);
        }
        if (g.height() <= screen.height()) {
            EXPECT_GE(screen.bottom(), g.bottom()) << p.section << " at " << Text(g);
        }
        w->hide();
    }
}

TEST(KeepOnScreen, AFrameIsMovedOntoTheWorkAreaAsFarAsItFits)
{
    const QRect screen(0, 0, 1024, 768);
    EXPECT_EQ(RectOnScreen({1500, 700, 400, 300}, screen), QRect(624, 468, 400, 300));
    EXPECT_EQ(RectOnScreen({-50, -20, 400, 300}, screen), QRect(0, 0, 400, 300));
    EXPECT_EQ(RectOnScreen({100, 100, 400, 300}, screen), QRect(100, 100, 400, 300));
    // Larger than the screen: the title bar and left edge stay on it.
    EXPECT_EQ(RectOnScreen({300, 200, 1200, 900}, screen), QRect(0, 0, 1200, 900));
    EXPECT_EQ(RectOnScreen({300, 200, 400, 300}, QRect(1920, 0, 1280, 1024)), QRect(1920, 200, 400, 300));
}

TEST(KeepOnScreen, AWindowThatWouldCoverAnotherGoesWhereItCoversNone)
{
    const QRect screen(0, 0, 1366, 768);
    const QRect coarse(1030, 40, 330, 300);
    const QRect main(0, 0, 1000, 768);
    // Moved onto the screen it would lie over the coarse window: it goes
    // below it, the free place nearest to where it was to be.
    const QRect crosshairs = FreePlace({1215, 40, 300, 400}, screen, {coarse}, {main});
    EXPECT_EQ(crosshairs, QRect(1066, 340, 300, 400));
    // No free place beside the main window: it may lie over the main window,
    // never over another tool window.
    const QRect wide = FreePlace({900, 0, 700, 500}, screen, {coarse}, {main});
    EXPECT_FALSE(wide.intersects(coarse)) << wide.x() << "," << wide.y();
    EXPECT_TRUE(screen.contains(wide));
    // Free where it stands: it stays.
    EXPECT_EQ(FreePlace({100, 400, 300, 200}, screen, {coarse}, {main}), QRect(100, 400, 300, 200));
    // Nowhere free: where it covers least.
    const QRect big = FreePlace({0, 0, 1300, 700}, screen, {coarse}, {});
    const QRect over = big.intersected(coarse);
    EXPECT_LT(over.width() * over.height(), coarse.width() * coarse.height());
}

TEST_F(BundledFirstStart, TheADDAToolStartsFromTheSimulatedWiring)
{
    MainQVTForm->SetAdminLevel(2);
    MainQVTForm->MenuItem("ScaleADDAItem")->trigger();
    QCoreApplication::processEvents();
    ASSERT_NE(ScaleADDAForm, nullptr);
    ASSERT_TRUE(ScaleADDAForm->isVisible());
    // Z, X and Y: 10 V per 32000 digits into the amplifier of gain 16, and the
    // piezo's nm per volt, whose product is the bundled nm per digit.
    for (const int channel : {0, 2, 3}) {
        ScaleADDAForm->TestChannelCombo()->setCurrentIndex(channel);
        const TScaleADDAChain& c = ScaleADDAForm->Chain();
        const int dac = channel + 1;
        EXPECT_DOUBLE_EQ(c.DAScale, sim::SimWiring::DacVoltsPerDigit) << dac;
        EXPECT_DOUBLE_EQ(c.HvaGain, sim::SimWiring::HvaGain) << dac;
        EXPECT_DOUBLE_EQ(c.PiezoSens, sim::SimWiring::PiezoNmPerVolt(dac)) << dac;
        EXPECT_NEAR(c.MaxVolt, 10.0, 1e-9) << dac;
        EXPECT_NEAR(c.MinVolt, -10.0, 1e-9) << dac;
        EXPECT_NEAR(c.DAScale * c.HvaGain * c.PiezoSens, ChannelTable[channel].Factor, 1e-9) << dac;
    }
    // 10 V asked on the X output reads 10 V on the meter.
    ScaleADDAForm->TestChannelCombo()->setCurrentIndex(2);
    TNumericEdit* test = ScaleADDAForm->ChainEdit(1);
    test->setText("10");
    test->PressKey(EditKey::Enter);
    EXPECT_NEAR(sim::SimWiring::DacVolts(3, sim_->Dac(3)), 10.0, 0.02);
}

TEST_F(BundledFirstStart, EveryToolBarToggleOpensItsWindowAndFollowsIt)
{
    struct Toggle {
        const char* button;
        QWidget* window;
    };
    QWidget* lockin = MultiLockInPresent ? static_cast<QWidget*>(MultiLockInForm) : LockinForm;
    const std::vector<Toggle> toggles = {
        {"SpectButton", SpektForm}, {"CoarseButton", CoarseForm}, {"Crosshairsbutton", CrosshairsForm},
        {"dncButton", dncForm},     {"SelButton", SelForm},       {"Oszi2Button", Oszi2Form},
        {"SlidButton", SlidForm},   {"LockinButton", lockin},     {"CameraButton", CameraForm},
    };
    int clicked = 0;
    for (const Toggle& t : toggles) {
        QAbstractButton* b = MainQVTForm->Button(t.button);
        ASSERT_NE(b, nullptr) << t.button;
        ASSERT_NE(t.window, nullptr) << t.button;
        if (b->isHidden())
            continue;
        ++clicked;
        // A button the operator sees does what its hint says.
        ASSERT_TRUE(b->isEnabled()) << t.button;
        t.window->hide();
        b->setChecked(false);
        QTest::mouseClick(b, Qt::LeftButton);
        QCoreApplication::processEvents();
        EXPECT_TRUE(t.window->isVisible()) << t.button;
        EXPECT_TRUE(b->isChecked()) << t.button;
        QTest::mouseClick(b, Qt::LeftButton);
        QCoreApplication::processEvents();
        EXPECT_FALSE(t.window->isVisible()) << t.button;
        // Opened from the Tools menu and closed by the operator: the button follows.
        t.window->show();
        QCoreApplication::processEvents();
        t.window->close();
        QCoreApplication::processEvents();
        EXPECT_FALSE(b->isChecked()) << t.button;
    }
    EXPECT_GE(clicked, 8);
}

TEST_F(BundledFirstStart, KeysInTheMultiLockInWindowReachTheMainWindow)
{
    ASSERT_NE(MultiLockInForm, nullptr);
    MultiLockInForm->show();
    QCoreApplication::processEvents();
    TNumericEdit* ki = ScanParaForm->Edit("Edit5");
    ASSERT_NE(ki, nullptr);
    const QString before = ki->text();
    // "I" without Shift presses the Ki row's "<" button.
    QTest::keyClick(MultiLockInForm, Qt::Key_I);
    const double lowered = ki->text().toDouble();
    EXPECT_LT(lowered, before.toDouble());
    // With Shift its ">" button.
    QTest::keyClick(MultiLockInForm, Qt::Key_I, Qt::ShiftModifier);
    EXPECT_GT(ki->text().toDouble(), lowered);
    AbortFlag = false;
    QTest::keyClick(MultiLockInForm, Qt::Key_Escape);
    EXPECT_TRUE(AbortFlag.load());
    AbortFlag = false;
}

TEST(BundledRestart, ToolWindowsLeftOpenReopenAtTheNextStart)
{
    test::BundledProgram program;
    ASSERT_TRUE(program.Copied);
    {
        TQVTIniFile sim(program.Dir.Path() + "ini/sim.ini");
        sim.WriteString("Clock", "Mode", "Fast");
    }
    ScriptedMessageResponder boxes;
    const std::vector<const char*> buttons = {"dncButton", "Oszi2Button", "LockinButton"};
    const auto windowOf = [](const std::string& button) -> QWidget* {
        if (button == "dncButton")
            return dncForm;
        if (button == "Oszi2Button")
            return Oszi2Form;
        return MultiLockInPresent ? static_cast<QWidget*>(MultiLockInForm) : LockinForm;
    };
    ASSERT_TRUE(program.Create());
    StartUp();
    MainQVTForm->show();
    std::vector<const char*> opened;
    for (const char* name : buttons) {
        QAbstractButton* b = MainQVTForm->Button(name);
        ASSERT_NE(b, nullptr);
        EXPECT_FALSE(windowOf(name)->isVisible()) << name;
        if (b->isHidden())
            continue;
        QTest::mouseClick(b, Qt::LeftButton);
        ASSERT_TRUE(windowOf(name)->isVisible()) << name;
        opened.push_back(name);
    }
    EXPECT_GE(opened.size(), 2u);
    EXPECT_TRUE(MainQVTForm->close());
    DestroyAllForms();

    ASSERT_TRUE(program.Create());
    StartUp();
    for (const char* name : opened) {
        EXPECT_TRUE(windowOf(name)->isVisible()) << name;
        EXPECT_TRUE(MainQVTForm->Button(name)->isChecked()) << name;
    }
    EXPECT_TRUE(MainQVTForm->close());
    DestroyAllForms();
}

namespace {

// The bundled program on the screen this process was started with.
class BundledOnItsScreen : public BundledFirstStart {
protected:
    bool ReadAsFullHd() const override { return false; }
};

// A step of the operator's: a window opened, or a view changed.
struct Step {
    QString what;
    std::function<void()> act;
};

void Trigger(const char* item)
{
    QAction* a = MainQVTForm->MenuItem(item);
    ASSERT_NE(a, nullptr) << item;
    a->trigger();
}

// Clicks the button of `window` named (or captioned) `name`.
void ClickButton(QWidget* window, const QString& name)
{
    ASSERT_NE(window, nullptr) << name.toStdString();
    QAbstractButton* found = nullptr;
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>())
        if (b->isVisibleTo(window) && (b->objectName() == name || b->text() == name))
            found = b;
    ASSERT_NE(found, nullptr) << name.toStdString();
    QTest::mouseClick(found, Qt::LeftButton, {}, found->rect().center());
}

QList<QWidget*> OpenToolWindows()
{
    QList<QWidget*> open;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w != MainQVTForm && w->windowType() != Qt::Popup && w->windowType() != Qt::ToolTip)
            open << w;
    return open;
}

void CloseToolWindows()
{
    for (QWidget* w : OpenToolWindows())
        w->close();
    test::Settle();
}

} // namespace

// Run on screens of 1920 x 1080 and 1366 x 768 by the tests below: the
// windows the menus, tool bars and windows open together, opened one by one
// and taken through their views, leave every control of every one of them
// where a click reaches it.
TEST_F(BundledOnItsScreen, DISABLED_WindowsUsedTogetherLeaveEveryControlReachable)
{
    MainQVTForm->SetAdminLevel(2);
    const QString screen = QString("%1x%2").arg(QGuiApplication::primaryScreen()->size().width())
                               .arg(QGuiApplication::primaryScreen()->size().height());
    const auto spektKind = [](int kind) {
        return Step{QString("spectroscopy kind %1").arg(kind), [kind] {
                        auto* box = SpektForm->findChild<QComboBox*>("ComboBox1");
                        ASSERT_NE(box, nullptr);
                        if (kind < box->count()) {
                            box->setCurrentIndex(kind);
                            emit box->activated(kind);
                        }
                    }};
    };
    const Step spektrum{"Spectroscopy", [] { Trigger("SpectroscopyItem"); }};
    const Step spektOptions{"its Options", [] { ClickButton(SpektForm, "SpeedButton4"); }};
    const Step oszi{"Simple Oscilloscope", [] { Trigger("OsziItem"); }};
    const Step oszi2{"Oscilloscope", [] { Trigger("Oszi2"); }};
    const Step oszi2Options{"its Options", [] { ClickButton(Oszi2Form, "SpeedButton1"); }};
    const Step dnc{"DNC", [] { Trigger("DNCItem"); }};
    const Step dncOptions{"its Options", [] { ClickButton(dncForm, "SpeedButton1"); }};
    const Step multi{"MultiChannelLockin", [] { Trigger("MultiLockInItem"); }};
    const Step spectrumView{"Spectrum", [] { ClickButton(MultiLockInForm, "SpektraRadioBtn"); }};
    const Step multiOptions{"its Options", [] { ClickButton(MultiLockInForm, "Options"); }};
    const Step numbersView{"Numbers", [] { ClickButton(MultiLockInForm, "NumbersRadioBtn"); }};
    const Step coarse{"Coarse Move", [] { Trigger("CoarseItem"); }};
    const Step crosshairs{"Crosshairs", [] { Trigger("CrosshairsItem"); }};
    const Step crosshairsOptions{"its options", [] { ClickButton(CrosshairsForm, "CrosshairsOptBtn"); }};
    const Step leds{"LEDs", [] { Trigger("LEDItem"); }};
    const Step camera{"Camera", [] {
                          ClickButton(MainQVTForm, "CameraButton");
                          for (QAction* a : CameraForm->DriverItems())
                              if (!a->isChecked()) {
                                  a->trigger();
                                  break;
                              }
                      }};
    const Step view3d{"View 3D", [] { Trigger("View3DItem"); }};
    const Step joystick{"Joystick", [] { Trigger("JoystickItem"); }};
    const Step scanner{"Scanner", [] { Trigger("ScannerItem"); }};
    const Step scale{"Scale", [] { Trigger("ScaleItem"); }};
    const Step scaleADDA{"Scale AD/DA", [] { Trigger("ScaleADDAItem"); }};
    const Step autoOffset{"AutoOffsetADC0", [] { Trigger("AutoOffsetItem"); }};
    using Groups = std::vector<std::pair<QString, std::vector<Step>>>;
    // On the full-HD desktop the bundled places are made for, the windows of
    // each group that its bundled places hold side by side.
    const Groups fullHd = {
        {"spectroscopy", {spektrum, spektOptions, oszi, oszi2, oszi2Options, spektKind(1), spektKind(2), spektKind(3),
                          spektKind(0)}},
        {"resonance", {dnc, dncOptions, multi}},
        {"multi lock-in", {multi, spectrumView, multiOptions, numbersView}},
        {"positioning", {coarse, crosshairs, crosshairsOptions, leds, camera, view3d, joystick}},
        {"scanner", {scanner, autoOffset}},
        {"scale", {scale, scaleADDA, autoOffset}},
    };
    // A 1366 x 768 screen holds fewer at a time: the windows of a group
    // there are together larger than the screen. Those used at one time that
    // it holds side by side.
    const Groups small = {
        {"spectroscopy", {spektrum, spektOptions, oszi, spektKind(1), spektKind(2), spektKind(3), spektKind(0)}},
        {"oscilloscope", {oszi2, oszi2Options}},
        {"resonance", {dnc, dncOptions}},
        {"multi lock-in", {multi, spectrumView, multiOptions, numbersView}},
        {"positioning", {coarse, crosshairs, crosshairsOptions, leds, camera, view3d}},
        {"joystick", {coarse, joystick}},
        {"scanner", {scanner, autoOffset}},
        {"scale", {scale}},
        {"scale AD/DA", {scaleADDA}},
    };
    const Groups& groups = QGuiApplication::primaryScreen()->size().width() >= 1920 ? fullHd : small;
    QStringList findings;
    for (const auto& [group, steps] : groups) {
        CloseToolWindows();
        QString state = screen + " " + group;
        for (const Step& step : steps) {
            step.act();
            test::Settle();
            state += " > " + step.what;
            findings << test::CoveredControls(OpenToolWindows(), state);
        }
        if (qEnvironmentVariableIsSet("QVT_WALK_FRAMES"))
            for (QWidget* w : OpenToolWindows())
                std::cout << "walk frame " << w->objectName().toStdString() << " " << Text(DesktopFrame(w)) << "\n";
        // Every window of the group closes with Esc.
        for (QWidget* w : OpenToolWindows()) {
            // The operator clicks the window, then presses Esc: the key goes
            // where the window system sends it.
            QApplication::setActiveWindow(w);
            w->setFocus();
            test::Settle();
            QTest::keyClick(w->windowHandle(), Qt::Key_Escape);
            // A button that Esc presses shows itself pressed for a moment first.
            EXPECT_TRUE(test::PumpUntil([w] { return !w->isVisible(); }, 5000)) << screen.toStdString() << " " << group.toStdString() << ": Esc leaves "
                                         << w->windowTitle().toStdString() << " open";
        }
    }
    EXPECT_TRUE(findings.isEmpty()) << findings.join("\n").toStdString();
}

// An options window goes with the window that opened it, whichever way
// that one is closed.
TEST_F(BundledFirstStart, ClosingAWindowClosesTheOptionsItOpened)
{
    struct Pair {
        const char* what;
        std::function<void()> open;
        QWidget* window;
        QWidget* options;
    };
    const std::vector<Pair> pairs = {
        {"spectroscopy",
         [] {
             Trigger("SpectroscopyItem");
             ClickButton(SpektForm, "SpeedButton4");
         },
         SpektForm, SpektOptionForm},
        {"oscilloscope",
         [] {
             Trigger("Oszi2");
             ClickButton(Oszi2Form, "SpeedButton1");
         },
         Oszi2Form, Oszi2OptionForm},
        {"resonance",
         [] {
             Trigger("DNCItem");
             ClickButton(dncForm, "SpeedButton1");
         },
         dncForm, LockInOptionForm},
        {"multi lock-in",
         [] {
             Trigger("MultiLockInItem");
             ClickButton(MultiLockInForm, "SpektraRadioBtn");
             ClickButton(MultiLockInForm, "Options");
         },
         MultiLockInForm, MultiLockInOptionForm},
        {"crosshairs",
         [] {
             Trigger("CrosshairsItem");
             ClickButton(CrosshairsForm, "CrosshairsOptBtn");
         },
         CrosshairsForm, CrosshairsOptionForm},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.what);
        ASSERT_NE(p.window, nullptr);
        for (const bool byEscape : {true, false}) {
            p.open();
            test::Settle();
            QWidget* options = p.what == std::string("crosshairs") ? CrosshairsOptionForm : p.options;
            ASSERT_NE(options, nullptr);
            ASSERT_TRUE(options->isVisible());
            if (byEscape) {
                // Clicked on no control: Esc in an edit restores the edit.
                QApplication::setActiveWindow(p.window);
                p.window->setFocus();
                QTest::keyClick(p.window->windowHandle(), Qt::Key_Escape);
            } else {
                p.window->close(); // the title bar's close
            }
            EXPECT_TRUE(test::PumpUntil([&] { return !p.window->isVisible(); }, 5000));
            EXPECT_FALSE(options->isVisible()) << (byEscape ? "Esc" : "closed");
        }
    }
    // The oscilloscope's options close with their own button and with Esc.
    for (const bool byEscape : {true, false}) {
        Trigger("Oszi2");
        ClickButton(Oszi2Form, "SpeedButton1");
        ASSERT_TRUE(Oszi2OptionForm->isVisible());
        if (byEscape) {
            QApplication::setActiveWindow(Oszi2OptionForm);
            Oszi2OptionForm->setFocus();
            QTest::keyClick(Oszi2OptionForm->windowHandle(), Qt::Key_Escape);
        } else {
            ClickButton(Oszi2OptionForm, "CloseButton");
        }
        EXPECT_FALSE(Oszi2OptionForm->isVisible()) << (byEscape ? "Esc" : "Close");
        EXPECT_TRUE(Oszi2Form->isVisible());
        Oszi2Form->close();
    }
}

namespace {

// This test executable once more, on an offscreen screen of `size`, running
// only the walk above; its output is kept for a failure's message.
int WalkOnScreen(int width, int height, QString& output)
{
    test::TempDir dir;
    const QString config = dir.WriteFile(
        "screen.json", QString(R"({"screens": [{"name": "walk", "x": 0, "y": 0, "width": %1, "height": %2,)"
                               R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                           .arg(width)
                           .arg(height)
                           .toUtf8());
    QProcess walk;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + config);
    walk.setProcessEnvironment(env);
    walk.setProcessChannelMode(QProcess::MergedChannels);
    walk.start(QCoreApplication::applicationFilePath(),
               {"--gtest_also_run_disabled_tests",
                "--gtest_filter=BundledOnItsScreen.DISABLED_WindowsUsedTogetherLeaveEveryControlReachable"});
    // Bounds only the wait for a hung process.
    walk.waitForFinished(600000);
    output = QString::fromLocal8Bit(walk.readAll());
    if (walk.state() != QProcess::NotRunning) {
        walk.kill();
        walk.waitForFinished();
        return -1;
    }
    return walk.exitStatus() == QProcess::NormalExit ? walk.exitCode() : -1;
}

} // namespace

TEST(BundledWindowGroups, NoControlLiesUnderAWindowUsedWithItOnAFullHdScreen)
{
    QString output;
    EXPECT_EQ(WalkOnScreen(1920, 1080, output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

TEST(BundledWindowGroups, NoControlLiesUnderAWindowUsedWithItOnASmallScreen)
{
    QString output;
    EXPECT_EQ(WalkOnScreen(1366, 768, output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}
