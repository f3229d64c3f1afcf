/*
 * Shows the picture of a chosen image window as a 3D surface in its own top-level window. The
 * channel list picks a source window, and Rebuild hands a copy of that window's bitmap, the gain
 * and its colour table to a lazily made surface thread. Render asks the same thread to draw the
 * view on an offscreen OpenGL surface at the panel's device-pixel size. The thread's finish
 * callback is posted back so SurfaceReady runs on the form's thread; it takes the mesh and scene,
 * and TMyPanel paints that scene. Mouse, wheel and touch input on the panel move the view and
 * redraw, and settings live in the "A3D" section of MainIni. FormCreate must run before the view
 * is shown, because it decides whether OpenGL is there and makes the placeholder panel that the
 * first show replaces.
 */
#include "view3d/A3DForm.h"

#include "core/IniFile.h"
#include "core/SharedState.h"
#include "images/ChildForm.h"
#include "images/ImageTouch.h"
#include "platform/HandOver.h"
#include "platform/MessageBoxes.h"
#include "view3d/A3DSurfaceThread.h"

#include <QAbstractButton>
#include <QAction>
#include <QCloseEvent>
#include <QColorDialog>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QPainter>
#include <QScrollBar>
#include <QShortcut>
#include <QTouchEvent>
#include <QWheelEvent>

namespace qvt {

// Set by the first form constructed and cleared by that form's destructor; later forms never
// replace it.
TA3DForm* A3DForm = nullptr;

namespace {
const QString Section = QStringLiteral("A3D");

bool ContextCanBeMade()
{
    // The surface is drawn with the fixed-function pipeline, which only
    // desktop OpenGL has.
    QOpenGLContext context;
    // A temporary context is created and dropped at once; failure to create it, or getting OpenGL
    // ES, both count as unavailable.
    return context.create() && !context.isOpenGLES();
}

// Gap kept between the window edges and the panel.
constexpr int Margin = 8;
// Room kept above the panel only while the toolbar is shown.
constexpr int ToolbarHeight = 24;
} // namespace

// When set, InitOpenGL asks this instead of probing a context.
std::function<bool()> TA3DForm::OpenGLAvailable;

// ---- TMyPanel -------------------------------------------------------------------------

TMyPanel::TMyPanel(TA3DForm* form) : QWidget(form), form_(form)
{
    // paintEvent covers every pixel, with the fill or the stretched scene, so Qt need not clear
    // the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (TouchAvailable())
        setAttribute(Qt::WA_AcceptTouchEvents);
}

void TMyPanel::paintEvent(QPaintEvent*)
{
    // Until the view's thread has drawn the size the panel now has, its last
    // scene is stretched over it.
    QPainter painter(this);
    // Before the first scene arrives, the panel shows the background colour alone.
    const TA3DRgb bg = BGColorToRgb(form_->view_.BGColor);
    if (form_->scene_.isNull())
        painter.fillRect(rect(), QColor(bg.R, bg.G, bg.B));
    else
        painter.drawImage(rect(), form_->scene_);
}

// Touch events are turned into points relative to the panel and accepted, so Qt keeps delivering
// the rest of the gesture here.
bool TMyPanel::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
        form_->PanelTouch(TouchPoints(*static_cast<QTouchEvent*>(event), *this));
        event->accept();
        return true;
    default:
        return QWidget::event(event);
    }
}

void TMyPanel::mousePressEvent(QMouseEvent* event)
{
    form_->PanelMouseDown(event->button(), event->modifiers(), event->position().toPoint());
}

void TMyPanel::mouseMoveEvent(QMouseEvent* event)
{
    form_->PanelMouseMove(event->position().toPoint());
}

void TMyPanel::mouseReleaseEvent(QMouseEvent*)
{
    form_->PanelMouseUp();
}

void TMyPanel::wheelEvent(QWheelEvent* event)
{
    // Only the vertical wheel delta is used, in Qt's eighths of a degree (120 per usual notch).
    form_->PanelMouseWheel(event->angleDelta().y());
    event->accept();
}

// ---- TA3DForm -------------------------------------------------------------------------

TA3DForm::TA3DForm(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setObjectName("A3DForm");
    setWindowTitle("3D View");

    channelComboBox_ = new QComboBox(this);
    channelComboBox_->setObjectName("ChannelComboBox");
    // activated fires only on a user's choice, so the setCurrentIndex calls in FillChannelList do
    // not write the channel back.
    connect(channelComboBox_, &QComboBox::activated, this, &TA3DForm::ChannelComboBoxChange);
    gainLabel_ = new QLabel("z-Gain", this);
    gainLabel_->setObjectName("Label1");
    scrollBar1_ = new QScrollBar(Qt::Horizontal, this);
    scrollBar1_->setObjectName("ScrollBar1");
    // The same 0..99 range that ScrollBar1Change and SetSource clamp to.
    scrollBar1_->setRange(0, 99);
    scrollBar1_->setValue(50);
    connect(scrollBar1_, &QScrollBar::valueChanged, this, &TA3DForm::ScrollBar1Change);
    bgLabel_ = new QLabel("BackgroundColor", this);
    bgLabel_->setObjectName("Label2");
    bcPanel_ = new QFrame(this);
    bcPanel_->setObjectName("BCPanel");
    bcPanel_->setFrameShape(QFrame::Box);
    bcPanel_->setAutoFillBackground(true);
    // Lets eventFilter turn a click on the colour swatch into BCPanelClick.
    bcPanel_->installEventFilter(this);

    popupMenu_ = new QMenu(this);
    popupMenu_->setObjectName("PopupMenu1");
    hideToolbarItem_ = popupMenu_->addAction("Hide Toolbar", this, &TA3DForm::HideToolbarItemClick);
    hideToolbarItem_->setObjectName("HideToolbarItem");
    // Esc brings a maximised view back to its normal size, or closes it.
    auto* cancel = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    cancel->setObjectName("CancelBtn");
    connect(cancel, &QShortcut::activated, this, &TA3DForm::CancelBtnClick);

    // Runs a rebuild that WMUpdateDisplay put off, then restarts the clock that measures the next
    // pause.
    followTimer_.setSingleShot(true);
    connect(&followTimer_, &QTimer::timeout, this, [this] {
        if (isVisible())
            Rebuild();
        sinceFollow_.restart();
    });

    if (A3DForm == nullptr)
        A3DForm = this;
}

TA3DForm::~TA3DForm()
{
    // The thread draws on the offscreen surface: it ends first.
    surfaceThread_.reset();
    glSurface_.reset();
    if (A3DForm == this)
        A3DForm = nullptr;
}

TA3DSurfaceThread& TA3DForm::SurfaceThread()
{
    // Made on first use. The callback runs on the surface thread, so it only posts a queued call
    // and SurfaceReady does the work on the form's thread.
    if (!surfaceThread_)
        surfaceThread_ = std::make_unique<TA3DSurfaceThread>([this] {
            // Told from the surface thread: the finished mesh is handed over with the call.
            HandOverPost([this] { QMetaObject::invokeMethod(this, &TA3DForm::SurfaceReady, Qt::QueuedConnection); });
        });
    return *surfaceThread_;
}

// A result may carry a mesh, a scene, both or neither. Each replaces the held one only when
// present, so a draw-only result keeps the last mesh and its build time.
void TA3DForm::SurfaceReady()
{
    if (!surfaceThread_)
        return;
    TA3DSurfaceThread::TResult result = surfaceThread_->Take();
    if (result.Mesh) {
        mesh_ = std::move(result.Mesh);
        lastSurfaceSeconds_ = result.Seconds;
    }
    if (!result.Scene.isNull()) {
        scene_ = std::move(result.Scene);
        if (glPanel_ != nullptr)
            glPanel_->update();
    }
}

const TA3DMesh& TA3DForm::Mesh() const
{
    // Callers always get a reference, even before any build has finished.
    static const TA3DMesh none;
    return mesh_ ? *mesh_ : none;
}

bool TA3DForm::SurfaceSettled() const
{
    // Settled means no delayed rebuild is pending and the thread, if it exists, reports itself
    // settled; no thread at all counts as settled.
    return !followTimer_.isActive() && (!surfaceThread_ || surfaceThread_->Settled());
}

void TA3DForm::InitOpenGL()
{
    // Without OpenGL only this view goes; the operator is told when opening it,
    // never during start-up, which must not wait for anyone.
    glAvailable_ = OpenGLAvailable ? OpenGLAvailable() : ContextCanBeMade();
    // The OpenGL surface is made when the view is first shown: a window
    // that is never opened holds no context.
    SetPanel(new QWidget(this));
}

// Deletes the previous panel, so the placeholder goes when the OpenGL panel arrives. Each new
// panel gets its own context-menu connection.
void TA3DForm::SetPanel(QWidget* panel)
{
    delete panel_;
    panel_ = panel;
    panel_->setObjectName("Panel1");
    panel_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(panel_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { popupMenu_->popup(panel_->mapToGlobal(pos)); });
    panel_->show();
    LayoutControls();
}

void TA3DForm::FormCreate()
{
    InitOpenGL();
    if (MainIni != nullptr) {
        view_.Read(*MainIni);
        // Defaults: 200,200 and 731 by 540.
        setGeometry(MainIni->ReadInteger(Section, "FormLeft", 200), MainIni->ReadInteger(Section, "FormTop", 200),
                    MainIni->ReadInteger(Section, "FormWidth", 731), MainIni->ReadInteger(Section, "FormHeight", 540));
        toolbarShown_ = !MainIni->ReadBool(Section, "HideToolbar", false);
    } else {
        resize(731, 540);
    }
    {
        // Without the blocker, restoring the position would fire ScrollBar1Change, writing the
        // setting back and starting a rebuild.
        const QSignalBlocker block(scrollBar1_);
        scrollBar1_->setValue(view_.ScrollBarPos);
    }
    ShowBGColor();
    ShowToolbar(toolbarShown_);
}

void TA3DForm::FormDestroy()
{
    if (MainIni == nullptr)
        return;
    // For a minimised or maximised window the restored geometry is stored, so the next start opens
    // at normal size.
    const QRect g = isMinimized() || isMaximized() ? normalGeometry() : geometry();
    MainIni->WriteInteger(Section, "FormLeft", g.left());
    MainIni->WriteInteger(Section, "FormTop", g.top());
    MainIni->WriteInteger(Section, "FormWidth", g.width());
    MainIni->WriteInteger(Section, "FormHeight", g.height());
    MainIni->WriteBool(Section, "HideToolbar", !toolbarShown_);
    view_.Write(*MainIni);
}

void TA3DForm::ShowView()
{
    // Without OpenGL the view never opens; the message comes here, not at start-up.
    if (!glAvailable_) {
        ShowMessage(MsgKind::Error, "No OpenGL installed!");
        return;
    }
    show();
    raise();
    activateWindow();
    Rebuild();
}

// Lists only image windows whose CheckBox is a checked button. The first one whose BufferIndex
// matches the saved Channel is selected: with saved 2 and checked buffers 0 and 2, the second
// item. With no match nothing is selected and the source becomes null.
void TA3DForm::FillChannelList()
{
    const int wanted = MainIni != nullptr ? MainIni->ReadInteger(Section, "Channel", 0) : 0;
    channelComboBox_->clear();
    TChildForm* chosen = nullptr;
    const QList<TChildForm*> windows = ImageWindows ? ImageWindows() : QList<TChildForm*>{};
    for (TChildForm* w : windows) {
        const auto* box = qobject_cast<const QAbstractButton*>(w->CheckBox.data());
        if (box == nullptr || !box->isChecked())
            continue;
        channelComboBox_->addItem(w->windowTitle(), QVariant::fromValue(static_cast<QObject*>(w)));
        if (w->BufferIndex() == wanted && chosen == nullptr) {
            chosen = w;
            channelComboBox_->setCurrentIndex(channelComboBox_->count() - 1);
        }
    }
    if (chosen == nullptr)
        channelComboBox_->setCurrentIndex(-1);
    SetSource(chosen);
}

void TA3DForm::ChannelComboBoxChange(int index)
{
    // An index with no window in its data, such as -1, gives null and changes nothing.
    auto* w = qobject_cast<TChildForm*>(channelComboBox_->itemData(index).value<QObject*>());
    if (w == nullptr)
        return;
    if (MainIni != nullptr)
        MainIni->WriteInteger(Section, "Channel", w->BufferIndex());
    SetSource(w);
}

TChildForm* TA3DForm::Source() const
{
    return source_;
}

void TA3DForm::SetSource(TChildForm* window)
{
    source_ = window;
    if (window == nullptr) {
        setWindowTitle("3D View");
        Rebuild();
        return;
    }
    setWindowTitle("3D View of " + window->windowTitle());
    if (MainIni != nullptr) {
        // Gain position and background are read again for every source, so the values last written
        // by ScrollBar1Change and BCPanelClick come back.
        view_.ScrollBarPos = std::clamp(MainIni->ReadInteger(Section, "ScrollBar1Pos", 50), 0, 99);
        view_.BGColor = MainIni->ReadInteger(Section, "BGColor", A3DDefaultBGColor);
    }
    {
        const QSignalBlocker block(scrollBar1_);
        scrollBar1_->setValue(view_.ScrollBarPos);
    }
    ShowBGColor();
    Rebuild();
}

// Each request gets a new tag from buildTag_. Without a source the surface is cleared and the
// toolbar forced visible, so a channel can be chosen.
void TA3DForm::Rebuild()
{
    if (source_ == nullptr) {
        // A window closed with its channel leaves nothing to draw.
        SurfaceThread().Clear(++buildTag_);
        builtFrom_ = nullptr;
        ShowToolbar(true);
        Render();
        return;
    }
    // The picture is copied: the display thread's next repaint writes into
    // the window's own while the surface is built.
    SurfaceThread().Build(source_->Renderer().Bitmap(), view_.Gain(), source_->PlainColorTable(), ++buildTag_);
    builtFrom_ = source_;
    // Remembered so WMUpdateDisplay can skip repaints that leave this drawing unchanged.
    builtDrawing_ = source_->Renderer().Drawing();
    Render();
}

void TA3DForm::Render()
{
    // Nothing is drawn until the OpenGL panel exists and is visible.
    if (glPanel_ == nullptr || !glPanel_->isVisible())
        return;
    // Made once on the first render, with a 24-bit depth buffer and 8 bits per colour.
    if (!glSurface_) {
        QSurfaceFormat format;
        format.setDepthBufferSize(24);
        format.setRedBufferSize(8);
        format.setGreenBufferSize(8);
        format.setBlueBufferSize(8);
        glSurface_ = std::make_unique<QOffscreenSurface>();
        glSurface_->setFormat(format);
        glSurface_->create();
    }
    // Size in device pixels: a 400 by 300 panel at ratio 1.5 asks for 600 by 450.
    const qreal ratio = glPanel_->devicePixelRatioF();
    SurfaceThread().Draw(
        view_, glSurface_.get(),
        QSize(static_cast<int>(glPanel_->width() * ratio), static_cast<int>(glPanel_->height() * ratio)));
}

void TA3DForm::WMUpdateDisplay(bool)
{
    // A repaint of the scan that found nothing new left the picture as the
    // surface shows it.
    if (source_ != nullptr && source_ == builtFrom_ && source_->Renderer().Drawing() == builtDrawing_)
        return;
    if (!isVisible() || followTimer_.isActive())
        return;
    // Follow-up rebuilds are spaced three times the last build time apart. A build of 0.2 s gives
    // 600 ms; if 250 ms have passed, the timer waits 350 ms, and updates arriving meanwhile are
    // dropped because the timer is active. Before the first follow-up the clock is invalid, so
    // waited equals pause and the rebuild is immediate.
    const qint64 pause = static_cast<qint64>(3000.0 * lastSurfaceSeconds_);
    const qint64 waited = sinceFollow_.isValid() ? sinceFollow_.elapsed() : pause;
    if (waited >= pause) {
        Rebuild();
        sinceFollow_.restart();
    } else {
        followTimer_.start(static_cast<int>(pause - waited));
    }
}

void TA3DForm::ScrollBar1Change(int position)
{
    // The new gain needs a new mesh, so this rebuilds rather than only redrawing.
    view_.ScrollBarPos = std::clamp(position, 0, 99);
    if (MainIni != nullptr)
        MainIni->WriteInteger(Section, "ScrollBar1Pos", view_.ScrollBarPos);
    Rebuild();
}

void TA3DForm::BCPanelClick()
{
    const TA3DRgb rgb = BGColorToRgb(view_.BGColor);
    const QColor color = QColorDialog::getColor(QColor(rgb.R, rgb.G, rgb.B), this);
    // A cancelled dialog gives an invalid colour and leaves the setting as it was.
    if (!color.isValid())
        return;
    view_.BGColor = RgbToBGColor(color.red(), color.green(), color.blue());
    if (MainIni != nullptr)
        MainIni->WriteInteger(Section, "BGColor", view_.BGColor);
    ShowBGColor();
    // The background only affects drawing, so no rebuild is needed.
    Render();
}

void TA3DForm::HideToolbarItemClick()
{
    ShowToolbar(!toolbarShown_);
}

void TA3DForm::CancelBtnClick()
{
    // A maximised view comes back to its normal size; a normal one closes.
    if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))
        showNormal();
    else
        close();
}

void TA3DForm::ShowToolbar(bool shown)
{
    toolbarShown_ = shown;
    // One menu item toggles both ways, and its text names the next action.
    hideToolbarItem_->setText(shown ? "Hide Toolbar" : "Show Toolbar");
    for (QWidget* w :
         {static_cast<QWidget*>(channelComboBox_), static_cast<QWidget*>(gainLabel_),
          static_cast<QWidget*>(scrollBar1_), static_cast<QWidget*>(bgLabel_), static_cast<QWidget*>(bcPanel_)})
        w->setVisible(shown);
    LayoutControls();
}

void TA3DForm::LayoutControls()
{
    if (panel_ == nullptr)
        return;
    // With the toolbar in a 731 by 540 window, the panel sits at 8,32 and is 715 by 500; sizes
    // never drop below 1.
    const int top = toolbarShown_ ? Margin + ToolbarHeight : Margin;
    const int height = std::max(this->height() - 2 * Margin - (toolbarShown_ ? ToolbarHeight : 0), 1);
    panel_->setGeometry(Margin, top, std::max(width() - 2 * Margin, 1), height);
    channelComboBox_->setGeometry(Margin, 4, 200, 22);
    gainLabel_->setGeometry(216, 4, 40, 22);
    scrollBar1_->setGeometry(260, 6, 150, 18);
    bgLabel_->setGeometry(424, 4, bgLabel_->sizeHint().width(), 22);
    // The swatch follows the label, whose width comes from its text.
    bcPanel_->setGeometry(bgLabel_->geometry().right() + 6, 5, 40, 20);
    // Without a source there is nothing to redraw at the new size.
    if (source_ != nullptr)
        Render();
}

void TA3DForm::ShowBGColor()
{
    const TA3DRgb rgb = BGColorToRgb(view_.BGColor);
    QPalette p = bcPanel_->palette();
    p.setColor(QPalette::Window, QColor(rgb.R, rgb.G, rgb.B));
    bcPanel_->setPalette(p);
}

void TA3DForm::PanelMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPoint pos)
{
    // While fingers are on the panel the mouse is left out.
    if (touch_.Active())
        return;
    // Only left and right buttons count, with Shift and Ctrl passed on; view_ decides what a drag
    // does.
    view_.MouseDown(button == Qt::LeftButton, button == Qt::RightButton, modifiers.testFlag(Qt::ShiftModifier),
                    modifiers.testFlag(Qt::ControlModifier), pos);
}

void TA3DForm::PanelMouseMove(QPoint pos)
{
    if (touch_.Active())
        return;
    if (view_.MouseMove(pos))
        Render();
}

void TA3DForm::PanelMouseUp()
{
    if (touch_.Active())
        return;
    view_.MouseUp();
}

void TA3DForm::PanelMouseWheel(int delta)
{
    // Unlike the buttons, the wheel still works during a touch.
    view_.Wheel(delta);
    Render();
}

void TA3DForm::PanelTouch(const std::vector<TTouchPoint>& points)
{
    // touch_ turns gestures into steps: pinch steps zoom the view, and one finger is replayed as a
    // left-button drag.
    for (const TTouchStep& step : touch_.Handle(points)) {
        if (step.What == TTouchStep::Zoom) {
            view_.ZoomBy(step.Steps);
            Render();
        } else if (step.What == TTouchStep::MouseDown) {
            // One finger is the left button.
            view_.MouseDown(true, false, false, false, step.Pos);
        } else if (step.What == TTouchStep::MouseMove) {
            if (view_.MouseMove(step.Pos))
                Render();
        } else if (step.What == TTouchStep::MouseUp) {
            view_.MouseUp();
        }
    }
}

void TA3DForm::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    LayoutControls();
}

void TA3DForm::Activated()
{
    // Tries again to find a channel whenever the view is shown or activated without a source,
    // since image windows may have appeared since.
    if (source_ == nullptr)
        FillChannelList();
    if (source_ == nullptr)
        ShowToolbar(true);
}

void TA3DForm::showEvent(QShowEvent* event)
{
    // The OpenGL panel is made on the first show and replaces the placeholder.
    if (glAvailable_ && glPanel_ == nullptr) {
        glPanel_ = new TMyPanel(this);
        SetPanel(glPanel_);
    }
    QWidget::showEvent(event);
    if (SetMenuChecked)
        SetMenuChecked(true);
    Activated();
}

void TA3DForm::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        Activated();
}

void TA3DForm::closeEvent(QCloseEvent* event)
{
    // Closing only hides the form and ignores the event, so the form keeps its source, surface and
    // thread for the next show.
    hide();
    if (SetMenuChecked)
        SetMenuChecked(false);
    event->ignore();
}

bool TA3DForm::eventFilter(QObject* watched, QEvent* event)
{
    // The release on the swatch is consumed here, so the frame itself never sees it.
    if (watched == bcPanel_ && event->type() == QEvent::MouseButtonRelease) {
        BCPanelClick();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace qvt
