/*
 * Runs a tool window that shows a live camera preview and lets the operator pick a capture driver
 * from its right-click menu. The menu starts with fixed items, and the first time the window is
 * shown, ListDrivers appends one checkable item per driver. Showing the window connects the driver
 * stored in CameraOption, and hiding it disconnects the driver. ConnectDriver grows the window,
 * places the preview, connects, and then enables the driver's dialog items. FormCreate and
 * FormDestroy load and save the position and CameraOption in MainIni.
 */
#include "optics/CameraForm.h"

#include "core/IniFile.h"
#include "core/SharedState.h"
#include "optics/CameraBackend.h"
#include "optics/LEDForm.h"
#include "platform/FileDialogs.h"
#include "platform/MessageBoxes.h"
#include "widgets/OnScreen.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>

namespace qvt {

// Set by the constructor. The destructor clears it only while it still points at that same form,
// so a newer form stays registered.
TCameraForm* CameraForm = nullptr;

namespace {
constexpr const char* Section = "Camera";
} // namespace

TCameraForm::TCameraForm(std::unique_ptr<ICameraBackend> backend, TLEDForm* leds, QWidget* parent)
    : QWidget(parent, Qt::Tool), backend_(std::move(backend)), leds_(leds)
{
    CameraForm = this;
    setObjectName("CameraForm");
    setWindowTitle("Camera");
    panel1_ = new QWidget(this);
    panel1_->setObjectName("Panel1");
    panel1_->setAutoFillBackground(true);
    popup_ = new QMenu(this);
    popup_->setObjectName("PopupMenu1");
    // Item() finds these actions by object name and its callers dereference the result, so each
    // name given here must stay exactly as Item() is asked for it.
    auto add = [this](const char* name, const QString& text, auto slot) {
        QAction* a = popup_->addAction(text);
        a->setObjectName(name);
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    // Source, Format and Display stay disabled until EnableDriverDialogs reads the connected
    // driver's capabilities.
    add("Source", "Source", [this] { SourceClick(); })->setEnabled(false);
    add("Format", "Format", [this] { FormatClick(); })->setEnabled(false);
    add("Display", "Display", [this] { DisplayClick(); })->setEnabled(false);
    popup_->addSeparator();
    add("LEDs", "LEDs", [this] {
        if (ShowLEDForm)
            ShowLEDForm();
    });
    // Save as is usable only while a driver is connected: EnableDriverDialogs turns it on and
    // Disconnect turns it off.
    add("SaveAs", "Save as", [this] { SaveAsClick(); })->setEnabled(false);
    popup_->addSeparator();
    // 200x150 is the small size used without a connection; ConnectDriver falls back to it on
    // failure.
    resize(200, 150);
}

TCameraForm::~TCameraForm()
{
    if (connected_)
        backend_->Disconnect();
    if (CameraForm == this)
        CameraForm = nullptr;
}

// Linear search of the menu: the first action with that object name wins, and it returns nullptr
// when none has it.
QAction* TCameraForm::Item(const QString& name) const
{
    for (QAction* a : popup_->actions())
        if (a->objectName() == name)
            return a;
    return nullptr;
}

// The seven fixed entries (the two separators count as actions) come first. With FirstDriverItem
// at 7, driver i is therefore element i of this list.
QList<QAction*> TCameraForm::DriverItems() const
{
    return popup_->actions().mid(FirstDriverItem);
}

// Position falls back to 10 and 1 when not stored. A missing CameraOption reads as -1, meaning no
// driver.
void TCameraForm::FormCreate()
{
    if (MainIni != nullptr) {
        move(MainIni->ReadFormPosLeft(Section, 10), MainIni->ReadInteger(Section, "FormPosTop", 1));
        Item("LEDs")->setVisible(MainIni->ReadBool("Software", "LEDButton", true));
        CameraOption = MainIni->ReadInteger("Tools", "CameraOption", -1);
    }
    // Cleared so that the first showEvent builds the driver list.
    DriversListed = false;
    // Without UserIni the form starts hidden. When it is shown, show() runs showEvent, which
    // connects the stored driver.
    const bool visible = UserIni != nullptr && UserIni->ReadBool("Main", "CameraButton", false);
    if (SetCameraButton)
        SetCameraButton(visible);
    if (visible)
        show();
}

// Without MainIni nothing is saved. CameraOption is written as -1 when no driver is connected.
void TCameraForm::FormDestroy()
{
    if (MainIni == nullptr)
        return;
    MainIni->WriteInteger(Section, "FormPosLeft", x());
    MainIni->WriteInteger(Section, "FormPosTop", y());
    MainIni->WriteInteger("Tools", "CameraOption", CameraOption);
}

void TCameraForm::Inform(const QString& text)
{
    ShowMessage(MsgKind::Information, text);
}

void TCameraForm::ListDrivers()
{
    // Taken before any driver item is added, so driver i lands at FirstDriverItem + i and
    // DriverItems().at(i) is its item.
    FirstDriverItem = static_cast<int>(popup_->actions().size());
    const std::vector<TCameraDriver> drivers = backend_->Drivers();
    // At most MaxDrivers items are added; any further drivers are left out of the menu.
    const int n = std::min(static_cast<int>(drivers.size()), MaxDrivers);
    for (int i = 0; i < n; ++i) {
        QAction* a = popup_->addAction(drivers[static_cast<size_t>(i)].Name.left(129));
        a->setCheckable(true);
        a->setData(i);
        // The index is captured by value, so each item connects its own driver.
        connect(a, &QAction::triggered, this, [this, i] { DriverClick(i); });
    }
    if (n == 0)
        Inform("Didn't find any cameras installed!");
}

// The panel fills the window and the preview sits inset by EdgeX and EdgeY on every side. For
// example, a 10-pixel-wide panel with EdgeX of 8 would give -6, which is clamped to 0.
void TCameraForm::PlacePreview()
{
    panel1_->setGeometry(rect());
    if (preview_ != nullptr)
        preview_->setGeometry(EdgeX, EdgeY, std::max(panel1_->width() - 2 * EdgeX, 0),
                              std::max(panel1_->height() - 2 * EdgeY, 0));
}

// Returns false and shrinks back to 200x150 when the preview cannot be made or the driver refuses.
// Once connected it returns true, even if starting the preview fails, which is only reported.
bool TCameraForm::ConnectDriver(int n)
{
    // Grown first so the preview is created in a large panel. The first PlacePreview only sizes
    // the panel while preview_ is still null.
    resize(800, 600);
    PlacePreview();
    // The preview widget is made once and then reused by every later connect.
    if (preview_ == nullptr)
        preview_ = backend_->CreatePreview(panel1_);
    if (preview_ == nullptr) {
        resize(200, 150);
        show();
        Inform("Could not create capture window!");
        return false;
    }
    // Places the newly created preview inside the enlarged panel.
    PlacePreview();
    preview_->show();
    if (!backend_->Connect(n)) {
        show();
        resize(200, 150);
        Inform("Could not connect to the desired capture driver.");
        return false;
    }
    // Set before show() so that showEvent sees a connected form and returns without connecting
    // again.
    connected_ = true;
    show();
    FitToVideoFormat();
    EnableDriverDialogs();
    // The preview rate is set only after preview mode was turned on.
    if (!backend_->SetPreview(true))
        Inform("WM_CAP_SET_PREVIEW failed.");
    else if (!backend_->SetPreviewRate(PreviewRateMs))
        Inform("WM_CAP_SET_PREVIEWRATE failed.");
    return true;
}

void TCameraForm::FitToVideoFormat()
{
    QSize frame;
    // The window is resized only when the backend reports a frame size; otherwise it keeps its
    // current size.
    if (backend_->VideoSize(frame))
        resize(CameraWindowSize(EdgeX, EdgeY, frame));
}

void TCameraForm::EnableDriverDialogs()
{
    TCameraCaps caps;
    // When the capabilities cannot be read, every driver item keeps its current state, including
    // Save as.
    if (!backend_->GetCaps(caps)) {
        Inform("Could not get info.");
        return;
    }
    Item("Source")->setEnabled(caps.HasSource);
    Item("Format")->setEnabled(caps.HasFormat);
    Item("Display")->setEnabled(caps.HasDisplay);
    Item("SaveAs")->setEnabled(true);
}

bool TCameraForm::Disconnect()
{
    // On failure connected_ stays true and Save as stays enabled.
    if (!backend_->Disconnect()) {
        Inform("Could not disconnect driver!");
        return false;
    }
    connected_ = false;
    Item("SaveAs")->setEnabled(false);
    return true;
}

void TCameraForm::UncheckDrivers()
{
    for (QAction* a : DriverItems())
        a->setChecked(false);
}

// Clicking the connected driver turns the camera off, and clicking another switches to it. For
// example, connected to 2: clicking 2 disconnects, disconnected becomes 2 and it returns; clicking
// 3 disconnects 2, then connects 3.
void TCameraForm::DriverClick(int n)
{
    int disconnected = -1;
    if (connected_) {
        if (!Disconnect()) {
            // The click already toggled the clicked item, so the check marks are reset to the
            // driver that stays connected.
            UncheckDrivers();
            if (CameraOption >= 0 && CameraOption < DriverItems().size())
                DriverItems().at(CameraOption)->setChecked(true);
            return;
        }
        disconnected = CameraOption;
        UncheckDrivers();
        // Stays -1 if the new connect fails, so no failed driver is saved or checked.
        CameraOption = -1;
    } else {
        UncheckDrivers();
    }
    if (n == disconnected)
        return;
    if (ConnectDriver(n)) {
        // Grown to the picture the operator asked for: off the windows used beside it.
        PlaceClearOfOthers(this);
        CameraOption = n;
        if (n < DriverItems().size())
            DriverItems().at(n)->setChecked(true);
    }
}

void TCameraForm::SourceClick()
{
    if (!backend_->SourceDialog())
        Inform("Cannot open menu VIDEOSOURCE.");
}

// A new format can change the frame size, so the window is fitted again only after the dialog
// succeeded.
void TCameraForm::FormatClick()
{
    if (!backend_->FormatDialog()) {
        Inform("Cannot open menu VIDEOFORMAT.");
        return;
    }
    FitToVideoFormat();
}

void TCameraForm::DisplayClick()
{
    if (!backend_->DisplayDialog())
        Inform("Cannot open menu VIDEODislay.");
}

void TCameraForm::SaveAsClick()
{
    // The AskSaveName hook takes precedence over the dialog. An empty name means the operator
    // cancelled.
    QString name = AskSaveName ? AskSaveName() : GetSaveFileName(this, QString(), QString(), "Bitmap (*.bmp)");
    if (name.isEmpty())
        return;
    // The file is a bitmap whatever it is called; a bare name gets the extension
    // other programs know it by.
    if (QFileInfo(name).suffix().isEmpty())
        name += ".bmp";
    if (!backend_->SaveFrame(name))
        Inform("Canot save.");
}

// Every show lights the camera button and, when the LED form is realised, the LEDs. A show caused
// by ConnectDriver stops before reconnecting.
void TCameraForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (SetCameraButton)
        SetCameraButton(true);
    if (leds_ != nullptr && leds_->Realised())
        leds_->SendLEDs(true);
    if (connected_)
        return; // shown by a connect
    QApplication::setOverrideCursor(Qt::WaitCursor);
    if (!DriversListed) {
        ListDrivers();
        DriversListed = true;
        // A stored index beyond the listed drivers, or one that fails to connect, is reset to -1
        // so it is not saved again.
        if (CameraOption >= 0 && CameraOption < DriverItems().size() && ConnectDriver(CameraOption))
            DriverItems().at(CameraOption)->setChecked(true);
        else
            CameraOption = -1;
    } else if (CameraOption >= 0 && !ConnectDriver(CameraOption)) {
        CameraOption = -1;
        UncheckDrivers();
    }
    QApplication::restoreOverrideCursor();
}

void TCameraForm::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (SetCameraButton)
        SetCameraButton(false);
    // Hiding always releases the driver; the next showEvent reconnects it.
    if (connected_)
        Disconnect();
    if (leds_ != nullptr && leds_->Realised())
        leds_->SendLEDs(false);
}

void TCameraForm::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    PlacePreview();
}

void TCameraForm::contextMenuEvent(QContextMenuEvent* event)
{
    popup_->popup(event->globalPos());
}

void TCameraForm::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        // Closing hides the form, and hideEvent then disconnects the driver.
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace qvt
