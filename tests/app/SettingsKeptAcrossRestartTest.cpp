// What the operator sets in any window is there at the next start: one value
// changed in every window that keeps settings, every window moved, File >
// Exit, a new start, and each read back where the operator reads it.

#include "app/ProgramInProcess.h"

#include "calib/AutoOffsetForm.h"
#include "calib/ScaleADDAForm.h"
#include "calib/ScannerForm.h"
#include "calib/SlidForm.h"
#include "core/SharedState.h"
#include "images/ChildForm.h"
#include "images/ScaleForm.h"
#include "images/SetupForm.h"
#include "lockin/DncForm.h"
#include "lockin/LockInOptionForm.h"
#include "lockin/LockinForm.h"
#include "lockin/MultiLockInForm.h"
#include "lockin/MultiLockInOptionForm.h"
#include "lockin/Oszi2Form.h"
#include "lockin/Oszi2OptionForm.h"
#include "mainwindow/MiscForm.h"
#include "motion/CoarseForm.h"
#include "motion/CrosshairsForm.h"
#include "motion/JoystickForm.h"
#include "motion/MainFrameForm.h"
#include "navigator/SelForm.h"
#include "optics/CameraForm.h"
#include "optics/LEDForm.h"
#include "scan/FeedbackForm.h"
#include "scan/ScanParaForm.h"
#include "scan/SmartFeedbackForm.h"
#include "spectro/SpektForm.h"
#include "spectro/SpektOptionForm.h"
#include "view3d/A3DForm.h"
#include "widgets/NumericEdit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMap>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

using namespace qvt;
using namespace qvt::test;

namespace {

// ---- the operator's hands ----------------------------------------------------------------

// The control's window shown, and the page that holds it, as the operator
// sees it before using it.
void Show(QWidget* control)
{
    // Shows the window first and lets pending events run, so the pages exist and have their sizes.
    // It then walks up from the control to its window, and at each page of a tab widget that is
    // not the current one it clicks that page's tab. With two nested tab widgets, the inner tab is
    // clicked before the outer one.
    control->window()->show();
    QCoreApplication::processEvents();
    // A tab widget's pages sit inside its own inner holder, so the tab widget is the grandparent
    // of a page; indexOf(w) >= 0 confirms that w really is one of its pages and not some deeper
    // widget.
    for (QWidget* w = control; w != nullptr && !w->isWindow(); w = w->parentWidget()) {
        auto* pages =
            qobject_cast<QTabWidget*>(w->parentWidget() != nullptr ? w->parentWidget()->parentWidget() : nullptr);
        if (pages != nullptr && pages->indexOf(w) >= 0 && pages->currentWidget() != w) {
            QTabBar* bar = pages->tabBar();
            // The tab is clicked at its centre on the tab bar, as the operator would, rather than
            // by setting the index.
            QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(pages->indexOf(w)).center());
        }
    }
}

// By the keyboard: the same for a box, a radio button and a tool button.
void Click(QAbstractButton* button)
{
    // A failed ASSERT here leaves only this helper, but the failure is still recorded against the
    // running test.
    ASSERT_NE(button, nullptr);
    Show(button);
    // A disabled or hidden button would ignore the key, so this is checked first; the failure
    // message names the button by its caption.
    ASSERT_TRUE(button->isEnabled() && button->isVisible()) << button->text().toStdString();
    QTest::keyClick(button, Qt::Key_Space);
}

void Type(QLineEdit* edit, const QString& text)
{
    ASSERT_NE(edit, nullptr);
    Show(edit);
    ASSERT_TRUE(edit->isEnabled() && edit->isVisible()) << edit->objectName().toStdString();
    // Focus, then Ctrl+A, so the typed text replaces the whole old value instead of being added to
    // it; Return then ends the entry.
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
}

// The next entry of a list, by the arrow key.
void NextEntry(QComboBox* box)
{
    ASSERT_NE(box, nullptr);
    Show(box);
    // At the last entry Home wraps to the first, so the index changes whenever there are at least
    // two entries: with 3 entries and index 2 it goes to 0. With one entry nothing changes, and
    // the change check in the first run reports it.
    if (box->currentIndex() + 1 >= box->count())
        QTest::keyClick(box, Qt::Key_Home);
    else
        QTest::keyClick(box, Qt::Key_Down);
}

void NextPage(QTabWidget* pages)
{
    ASSERT_NE(pages, nullptr);
    Show(pages);
    QTabBar* bar = pages->tabBar();
    // Wraps as well: with 4 pages and page 3 current, page 0 is clicked.
    const int next = (pages->currentIndex() + 1) % pages->count();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(next).center());
}

void PageStep(QScrollBar* bar)
{
    ASSERT_NE(bar, nullptr);
    Show(bar);
    // Pages down unless already at the maximum, then up, so the value moves whenever the bar has
    // any range.
    QTest::keyClick(bar, bar->value() < bar->maximum() ? Qt::Key_PageDown : Qt::Key_PageUp);
}

template <class W> W* Named(QWidget* window, const char* name)
{
    // findChild searches all descendants by object name. A null window gives null, which the
    // readers below turn into "none".
    return window != nullptr ? window->findChild<W*>(name) : nullptr;
}

template <class W> W* Captioned(QWidget* window, const char* text)
{
    // Returns the first descendant whose caption matches exactly, in findChildren order.
    if (window != nullptr)
        for (W* w : window->findChildren<W*>())
            if (w->text() == text)
                return w;
    return nullptr;
}

// A missing control reads "none" before and after its Set, so the first run's change check reports
// it instead of crashing.
QString Checked(const QAbstractButton* b)
{
    return b == nullptr ? QString("none") : b->isChecked() ? "on" : "off";
}

QString Index(const QComboBox* b)
{
    return b == nullptr ? QString("none") : QString::number(b->currentIndex());
}

QString Text(const QLineEdit* e)
{
    return e == nullptr ? QString("none") : e->text();
}

// Formatted as x,y then width x height, for example "17,13 963x577". Unlike the readers above, w
// must not be null.
QString Geometry(const QWidget* w)
{
    const QRect g = w->geometry();
    return QString("%1,%2 %3x%4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height());
}

// One value the operator sets in a window: how it is set and where it is read.
struct TKeptValue {
    // Used as the trace label, as the key of the map of set values, and by its prefix in Present.
    const char* What;
    // Must change what Read returns, or the first run reports that the change did not take.
    std::function<void()> Set;
    // Called before Set, after Set, and once in the second run. The two results after setting must
    // be equal for the test to pass.
    std::function<QString()> Read;
};

// Windows made only when the operator asks for them.
void OpenOnDemandWindows()
{
    // Both runs open these same windows before any value is read, so the entries that use them
    // find them in each run.
    for (const char* item : {"AutoOffsetItem", "ScaleItem"})
        ProgramInProcess::Open(item);
}

std::vector<TKeptValue> KeptValues()
{
    // The order matters: each entry is set and read in turn, and the last one reads tool buttons
    // whose state depends on the windows opened by the entries before it.
    return {
        {"main window: continuous scan", [] { Click(MainQVTForm->RepeatButton()); },
         [] { return Checked(MainQVTForm->RepeatButton()); }},
        {"main window: size",
         [] {
             // Shrinks the main window by 37 by 23 and moves it to 17,13, so both its size and its
             // place must come back.
             MainQVTForm->resize(MainQVTForm->width() - 37, MainQVTForm->height() - 23);
             MainQVTForm->move(17, 13);
         },
         [] { return Geometry(MainQVTForm); }},
        {"main window: command server", [] { MainQVTForm->MenuItem("DDESever1")->trigger(); },
         [] { return QString(MainQVTForm->MenuItem("DDESever1")->isChecked() ? "on" : "off"); }},
        {"scanner: page", [] { NextPage(Named<QTabWidget>(ScannerForm, "PageControl1")); },
         [] { return QString::number(Named<QTabWidget>(ScannerForm, "PageControl1")->currentIndex()); }},
        {"high-speed: line delay", [] { Type(SmartFeedbackForm->Edit(4), "3"); },
         [] { return Text(SmartFeedbackForm->Edit(4)); }},
        {"high-speed: top side", [] { Type(SmartFeedbackForm->Edit(5), "3"); },
         [] { return Text(SmartFeedbackForm->Edit(5)); }},
        {"high-speed: page", [] { NextPage(SmartFeedbackForm->Pages()); },
         [] { return QString::number(SmartFeedbackForm->Pages()->currentIndex()); }},
        {"parameter window: z edit 2", [] { Type(ScanParaForm->Edit("Edit2"), "120"); },
         [] { return Text(ScanParaForm->Edit("Edit2")); }},
        {"feedback: spring constant", [] { Type(Named<QLineEdit>(feedbackForm, "Edit1"), "2.5"); },
         [] { return Text(Named<QLineEdit>(feedbackForm, "Edit1")); }},
        {"parameter window: level",
         [] { Click(Captioned<QRadioButton>(Named<QWidget>(ScanParaForm, "LevelPage"), "fixed")); },
         [] { return Checked(Captioned<QRadioButton>(Named<QWidget>(ScanParaForm, "LevelPage"), "fixed")); }},
        {"fast z: Kp", [] { Type(Named<QLineEdit>(ScanParaForm, "Edit17"), "0.27"); },
         [] { return Text(Named<QLineEdit>(ScanParaForm, "Edit17")); }},
        {"resonance: roll-off", [] { NextEntry(Named<QComboBox>(dncForm, "ComboBox3")); },
         [] { return Index(Named<QComboBox>(dncForm, "ComboBox3")); }},
        {"lock-in options: show phase", [] { Click(Named<QCheckBox>(LockInOptionForm, "CheckBoxPhase")); },
         [] { return Checked(Named<QCheckBox>(LockInOptionForm, "CheckBoxPhase")); }},
        {"multi lock-in: spectrum view", [] { Click(Named<QAbstractButton>(MultiLockInForm, "SpektraRadioBtn")); },
         [] { return Checked(Named<QAbstractButton>(MultiLockInForm, "NumbersRadioBtn")); }},
        {"multi lock-in: filter", [] { NextEntry(Named<QComboBox>(MultiLockInForm, "FilterBox")); },
         [] { return Index(Named<QComboBox>(MultiLockInForm, "FilterBox")); }},
        {"multi lock-in options: numbered", [] { Click(Captioned<QCheckBox>(MultiLockInOptionForm, "save numbered")); },
         [] { return Checked(Captioned<QCheckBox>(MultiLockInOptionForm, "save numbered")); }},
        {"oscilloscope: channel", [] { NextEntry(Named<QComboBox>(Oszi2Form, "ComboBox1")); },
         [] { return Index(Named<QComboBox>(Oszi2Form, "ComboBox1")); }},
        {"oscilloscope: scale mode", [] { Click(Named<QAbstractButton>(Oszi2Form, "RadioButton2")); },
         [] { return Checked(Named<QAbstractButton>(Oszi2Form, "RadioButton2")); }},
        {"oscilloscope: offset", [] { PageStep(Named<QScrollBar>(Oszi2Form, "ScrollBar1")); },
         [] { return QString::number(Named<QScrollBar>(Oszi2Form, "ScrollBar1")->value()); }},
        {"oscilloscope options: long term", [] { Click(Captioned<QCheckBox>(Oszi2OptionForm, "Long term data")); },
         [] { return Checked(Captioned<QCheckBox>(Oszi2OptionForm, "Long term data")); }},
        {"spectroscopy: kind", [] { NextEntry(SpektForm->ComboBox1); }, [] { return Index(SpektForm->ComboBox1); }},
        {"spectroscopy options: view", [] { NextEntry(SpektOptionForm->ComboBox3); },
         [] { return Index(SpektOptionForm->ComboBox3); }},
        {"spectroscopy options: vectors", [] { Click(Named<QCheckBox>(SpektOptionForm, "CheckBoxVectors")); },
         [] { return Checked(Named<QCheckBox>(SpektOptionForm, "CheckBoxVectors")); }},
        {"misc: coarse retract", [] { Click(Captioned<QCheckBox>(MiscForm, "Coarse Retract")); },
         [] { return Checked(Captioned<QCheckBox>(MiscForm, "Coarse Retract")); }},
        {"landing: edit 1", [] { Type(MainFrameForm->Edit(1), "7"); }, [] { return Text(MainFrameForm->Edit(1)); }},
        {"crosshairs options: values", [] { Click(Named<QCheckBox>(CrosshairsOptionForm, "ShowValsCheckbox")); },
         [] { return Checked(Named<QCheckBox>(CrosshairsOptionForm, "ShowValsCheckbox")); }},
        {"sliders: zoom", [] { Click(SlidForm->ZoomButton(1, 1)); },
         [] { return Checked(SlidForm->ZoomButton(1, 1)); }},
        {"sliders: DA1", [] { Type(SlidForm->Edit(1), "0.5"); }, [] { return Text(SlidForm->Edit(1)); }},
        {"LEDs: brightness",
         [] {
             // Steps only the first LED bar that is not hidden. A machine with fewer LEDs has the
             // rest hidden.
             for (int i = 1; i <= 3; ++i)
                 if (!LEDForm->ScrollBar(i)->isHidden())
                     return PageStep(LEDForm->ScrollBar(i));
         },
         [] {
             QString values;
             // Reads all three bars, hidden ones included, for example "40 0 0 ", so a change in
             // any of them shows.
             for (int i = 1; i <= 3; ++i)
                 values += QString::number(LEDForm->ScrollBar(i)->value()) + " ";
             return values;
         }},
        {"camera: driver",
         [] {
             Show(CameraForm); // lists the drivers
             // Without any driver listed there is nothing to choose, and the step fails here.
             ASSERT_FALSE(CameraForm->DriverItems().isEmpty());
             // Chooses the first driver. The change check passes only if the stored option was not
             // already that driver.
             CameraForm->DriverItems().value(0)->trigger();
         },
         [] { return QString::number(CameraForm->CameraOption); }},
        {"3D view: toolbar", [] { A3DForm->findChild<QAction*>("HideToolbarItem")->trigger(); },
         [] { return QString(A3DForm->ToolbarShown() ? "shown" : "hidden"); }},
        {"3D view: size", [] { A3DForm->resize(A3DForm->width() - 31, A3DForm->height() - 19); },
         [] { return QString("%1x%2").arg(A3DForm->width()).arg(A3DForm->height()); }},
        {"AD/DA calibration: test channel", [] { NextEntry(ScaleADDAForm->findChild<QComboBox*>()); },
         [] {
             Show(ScaleADDAForm); // fills its lists
             // Reads the first combo box found in the window.
             return Index(ScaleADDAForm->findChild<QComboBox*>());
         }},
        {"image window: slope",
         [] {
             // Needs at least one image window open; its slope item is toggled in the first image
             // window.
             ASSERT_FALSE(MainQVTForm->ImageWindows().isEmpty());
             MainQVTForm->ImageWindows().value(0)->findChild<QAction*>("SlopeLastPictureItem")->trigger();
         },
         [] {
             // The read includes the window title, so a different first image window in the second
             // run does not match by chance.
             const QList<TChildForm*> windows = MainQVTForm->ImageWindows();
             return windows.isEmpty()
                        ? QString("none")
                        : windows[0]->windowTitle() + " " +
                              (windows[0]->findChild<QAction*>("SlopeLastPictureItem")->isChecked() ? "on" : "off");
         }},
        {"scale table: height", [] { ScaleForm->resize(ScaleForm->width(), ScaleForm->height() - 29); },
         [] { return QString::number(ScaleForm->height()); }},
        // Last of all, after the tool windows opened above: their buttons say so.
        {"main window: tool buttons", [] { Click(MainQVTForm->Button("SelButton")); },
         [] {
             // Names of the checked tool buttons, in this list's order, for example "SpectButton
             // Oszi2Button SelButton ". Clicking SelButton adds its own name.
             QString downs;
             for (const char* name : {"SpectButton", "CoarseButton", "Crosshairsbutton", "dncButton", "SelButton",
                                      "Oszi2Button", "SlidButton", "LockinButton", "FastSpeedButton", "CameraButton"})
                 if (QAbstractButton* b = MainQVTForm->Button(name); b != nullptr && b->isChecked())
                     downs += QString(name) + " ";
             return downs;
         }},
    };
}

// Every window that keeps its place, by object name.
QList<QWidget*> PlacedWindows()
{
    // These keep no place of their own, or are placed by their owner.
    QStringList unplaced = {"MainQVTForm", "AboutQVTBox", "HistoryBox", "PowerDownForm",
                            "DDEForm",     "ChildForm",   "AdminForm"};
    // Without a fast scan the high-speed window has no role and is never placed.
    if (!MainQVTForm->MenuItem("HighSpeedItem")->isVisible())
        unplaced << "SmartFeedbackForm";
    // Keeps top-level widgets whose class name starts with qvt::T and that have an object name not
    // in the unplaced list.
    QList<QWidget*> windows;
    for (QWidget* w : QApplication::allWidgets()) {
        const QByteArray kind = w->metaObject()->className();
        if (w->isWindow() && kind.startsWith("qvt::T") && !w->objectName().isEmpty() &&
            !unplaced.contains(w->objectName()))
            windows << w;
    }
    // Sorted by object name, so each window gets the same index i, and therefore the same target
    // place, in both runs.
    std::sort(windows.begin(), windows.end(),
              [](const QWidget* a, const QWidget* b) { return a->objectName() < b->objectName(); });
    return windows;
}

// The windows a controller of another kind or a machine without the landing
// panel does not have.
bool Present(const TKeptValue& value)
{
    // Chosen by the prefix of the value's label, so a new entry is gated only if its label starts
    // with one of these words.
    const QString what = value.What;
    if (what.startsWith("high-speed"))
        return MainQVTForm->MenuItem("HighSpeedItem")->isVisible();
    if (what.startsWith("fast z")) {
        const QTabWidget* pages = ScanParaForm->PageControl();
        // Fast z counts only when the FastZPage tab is visible in the parameter window's pages.
        return pages->isTabVisible(pages->indexOf(Named<QWidget>(ScanParaForm, "FastZPage")));
    }
    if (what.startsWith("landing"))
        return MainFrameForm != nullptr;
    if (what.startsWith("multi lock-in"))
        return MultiLockInPresent;
    if (what.startsWith("second lock-in"))
        return LockinForm->DeviceOpen();
    return true;
}

// Each Run executes its lambda inside the program started by the fixture, and both runs use the
// same working folder, so the second start finds what the first one wrote.
class KeptAcrossRestart : public ProgramInProcess {
protected:
    // Sets every value and moves every window, exits by File > Exit, starts
    // again and reads them all back.
    void SetExitStartAndReadBack()
    {
        // set maps each label to its value after setting; places maps each window's object name to
        // "x,y" after it is moved.
        QMap<QString, QString> set;
        QMap<QString, QString> places;
        Run([&] {
            OpenOnDemandWindows();
            for (const TKeptValue& v : KeptValues()) {
                // Present is asked again in the second run with the same ini files, so both runs
                // cover the same entries.
                if (!Present(v))
                    continue;
                SCOPED_TRACE(v.What);
                // The value is read before setting, so an unchanged value can be reported.
                const QString before = v.Read();
                v.Set();
                set[v.What] = v.Read();
                EXPECT_NE(set[v.What].toStdString(), before.toStdString()) << "the operator's change did not take";
            }
            // Each window somewhere else, wholly on the screen, so none is
            // moved back onto it.
            int i = 0;
            // The available area leaves out any space the desktop keeps for itself, so the windows
            // stay wholly usable.
            const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
            for (QWidget* w : PlacedWindows()) {
                // One larger than the screen has only the place the screen gives it.
                if (w->frameGeometry().width() >= screen.width() || w->frameGeometry().height() >= screen.height())
                    continue;
                // A staircase: window i goes to 40+13i, 20+3i, with its right and bottom edges
                // held on the screen and never below 0. For example, i = 5 gives 105,35, and a 300
                // pixel wide window on a screen whose right edge is 1919 gets an x of at most
                // 1619.
                w->move(std::max(0, std::min(40 + 13 * i, screen.right() - w->frameGeometry().width())),
                        std::max(0, std::min(20 + 3 * i, screen.bottom() - w->frameGeometry().height())));
                // Recorded from the window after the move, in the same form the second run reads,
                // so any adjustment made while moving is kept on both sides.
                places[w->objectName()] = QString("%1,%2").arg(w->x()).arg(w->y());
                ++i;
            }
            // Leaves through the menu, so the program's normal exit path runs and writes its
            // settings.
            Open("FileExitItem");
        });
        // With 15 or fewer windows placed, the place check would prove little, so the test stops
        // here.
        ASSERT_GT(places.size(), 15);

        InstallShutdownOnSignals(); // armed afresh for the second run
        Run([&] {
            // Without this, windows made only on demand would not exist, and their values would
            // read "none".
            OpenOnDemandWindows();
            for (const TKeptValue& v : KeptValues())
                if (Present(v))
                    EXPECT_EQ(v.Read().toStdString(), set[v.What].toStdString()) << v.What;
            QMap<QString, QString> placesNow;
            for (QWidget* w : PlacedWindows())
                placesNow[w->objectName()] = QString("%1,%2").arg(w->x()).arg(w->y());
            // Only the windows placed in the first run are compared. One that is missing now reads
            // as an empty place and fails.
            for (auto it = places.cbegin(); it != places.cend(); ++it)
                EXPECT_EQ(placesNow.value(it.key()).toStdString(), it.value().toStdString()) << it.key().toStdString();
            Open("FileExitItem");
        });
        // At least 21 values must have been present and set for the test to count.
        EXPECT_GT(set.size(), 20);
    }
};

} // namespace

// A type 29 controller with the landing panel attached and switched on, so the high-speed entries
// and the landing entries are covered as well.
TEST_F(KeptAcrossRestart, EveryWindowOfATypeTwentyNineControllerWithItsLandingPanel)
{
    // The high-speed window and the landing panel are there too.
    dir_.WriteFile("ini/sim.ini",
                   dir_.ReadFile("ini/sim.ini").replace("Type=26", "Type=29").replace("\nAttached=0", "\nAttached=1"));
    // Inserts a [Software] section with MainFrame=1 just before [Main], with CRLF line ends.
    dir_.WriteFile("ini/qvt.ini",
                   dir_.ReadFile("ini/qvt.ini").replace("[Main]", "[Software]\r\nMainFrame=1\r\n\r\n[Main]"));
    // Both ini files are rewritten before the first start, so the two runs see the same machine.
    SetExitStartAndReadBack();
}

// A type 25 controller in place of the type 26 one, to cover the windows of a controller of that
// kind.
TEST_F(KeptAcrossRestart, EveryWindowOfAControllerWithTheSecondLockIn)
{
    // No multi lock-in: the second lock-in window drives its own device.
    dir_.WriteFile("ini/sim.ini", dir_.ReadFile("ini/sim.ini").replace("Type=26", "Type=25"));
    // The same set, exit, start and read back as in the other test, with this controller's
    // windows.
    SetExitStartAndReadBack();
}
