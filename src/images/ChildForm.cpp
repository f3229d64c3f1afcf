/*
 * Shows one buffer's scan picture in a window, with a square picture panel and, below it, an
 * optional strip plotting a cross-section of recent lines. The show thread's signals drive the
 * updates, either drawing only new lines or recalculating and refreshing the whole picture. A
 * pop-up menu sets the gain, slope and cross-section modes on the renderer, and ReadSettings and
 * WriteSettings keep them in an ini section. Mouse and key input on the panel go to tools_ unless
 * a touch holds the image, and a left drag in the drag tool starts a drag whose data names the
 * panel. The host is told of changes through the static callbacks ScanRunning, PictureChanged and
 * ShowManualGainBoxes.
 */
#include "images/ChildForm.h"

#include "core/IniFile.h"
#include "core/NumberText.h"
#include "core/SharedState.h"
#include "device/ChannelTable.h"
#include "images/ImageTools.h"
#include "images/ImageTouch.h"
#include "images/PaletteMenu.h"
#include "scan/ImageBuffers.h"
#include "scan/ScanParaForm.h"
#include "scan/ShowThread.h"

#include <QAbstractButton>
#include <QActionGroup>
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace qvt {

namespace {

// Under the image: the plot bitmap of the cross-section, painted as it is.
class TCrossSectionArea : public QWidget {
public:
    // The image is held by reference, so when the form replaces or repaints its plot image, the
    // next paint shows the change without passing the image again.
    TCrossSectionArea(const QImage& image, QWidget* parent) : QWidget(parent), image_(image)
    {
        // paintEvent fills the whole rectangle itself, so Qt need not clear the background first.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        painter.drawImage(0, 0, image_);
    }

private:
    const QImage& image_;
};

// Least height in pixels of the label strip under the plot; DrawCrossSection does nothing while
// the plot image is no taller than this.
constexpr int PlotLabelHeight = 15;

} // namespace

// Hooks stay empty until the host assigns them; each call site checks one before calling it.
std::function<bool()> TChildForm::ScanRunning;
std::function<void(TChildForm&)> TChildForm::PictureChanged;
std::function<void(bool, double, double)> TChildForm::ShowManualGainBoxes;

// ---- TPaintablePanel -------------------------------------------------------------------

namespace {
// Every live panel: a drag's data names one by address, and only a live one counts.
QList<TPaintablePanel*>& AllPanels()
{
    // The constructor adds each panel and the destructor removes it, so the list holds only live
    // panels.
    static QList<TPaintablePanel*> panels;
    return panels;
}

// The process id is part of the token, so data dragged in from another running instance matches no
// panel here even if an address happens to be equal.
QByteArray PanelToken(const TPaintablePanel* panel)
{
    return QByteArray::number(QCoreApplication::applicationPid()) + ':' +
           QByteArray::number(reinterpret_cast<quintptr>(panel));
}
} // namespace

const char* const TPaintablePanel::ImageDragFormat = "application/x-qvt-image-window";
// When set, this runs the drag in place of QDrag::exec; StartImageDrag then frees the drag itself.
std::function<void(QDrag& drag)> TPaintablePanel::RunDrag;

TPaintablePanel::TPaintablePanel(TChildForm* form) : QWidget(form), form_(form)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setContextMenuPolicy(Qt::CustomContextMenu);
    AllPanels().push_back(this);
}

TPaintablePanel::~TPaintablePanel()
{
    AllPanels().removeAll(this);
}

// A left press may start a drag only while the scan parameter form exists and its current tool is
// ToolDrag.
bool TPaintablePanel::DragModeAutomatic()
{
    return ScanParaForm != nullptr && ScanParaForm->UsedTool() == ToolDrag;
}

// Compares the dropped token with the token of every live panel; missing data, another format or a
// panel already destroyed gives null.
TPaintablePanel* TPaintablePanel::FromMimeData(const QMimeData* data)
{
    if (data == nullptr || !data->hasFormat(ImageDragFormat))
        return nullptr;
    const QByteArray token = data->data(ImageDragFormat);
    for (TPaintablePanel* panel : AllPanels())
        if (PanelToken(panel) == token)
            return panel;
    return nullptr;
}

void TPaintablePanel::StartImageDrag()
{
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    data->setData(ImageDragFormat, PanelToken(this));
    drag->setMimeData(data);
    // The drag thumbnail is the picture scaled to 48 by 48 pixels, without keeping its aspect
    // ratio.
    drag->setPixmap(QPixmap::fromImage(form_->Image().scaled(48, 48)));
    if (RunDrag) {
        RunDrag(*drag);
        // The hook only gets a reference, so the drag is freed later through the event loop.
        drag->deleteLater();
    } else {
        // Qt frees the drag when it ends.
        drag->exec(Qt::CopyAction);
    }
}

void TPaintablePanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    // During a drag the picture is left out, and only the background, the marker line and the
    // overlays are painted.
    if (!Dragging)
        painter.drawImage(QRect(DrawnLeft, DrawnTop, DrawnWidth, DrawnHeight), form_->Image());
    // By line number over the drawn height, so it fits any pixel count.
    const std::optional<int> y =
        ScanLineMarkerY(form_->ShowLine(), form_->renderer_.Bitmap().Height(), DrawnTop, DrawnHeight);
    if (y) {
        // A white line with a black line under it keeps the scan-line marker visible on both light
        // and dark pictures.
        painter.setPen(Qt::white);
        painter.drawLine(0, *y, width(), *y);
        painter.setPen(Qt::black);
        painter.drawLine(0, *y + 1, width(), *y + 1);
    }
    // The tool overlays are painted last, so they lie on top of the picture and the marker.
    form_->PaintOverlays(painter);
}

void TPaintablePanel::mousePressEvent(QMouseEvent* event)
{
    // The right button opens the pop-up menu (custom context menu).
    if (event->button() != Qt::RightButton)
        form_->Panel2MouseDown(event);
    // Each press resets the pending drag; only a left press in drag mode arms it.
    dragPending_ = event->button() == Qt::LeftButton && DragModeAutomatic();
    dragStart_ = event->position().toPoint();
}

void TPaintablePanel::mouseMoveEvent(QMouseEvent* event)
{
    // The drag starts once the pointer, with the left button held, has moved at least the
    // platform's start-drag distance (Manhattan length). The move that starts it is not passed on
    // to the form.
    if (dragPending_ && event->buttons().testFlag(Qt::LeftButton) &&
        (event->position().toPoint() - dragStart_).manhattanLength() >= QApplication::startDragDistance()) {
        dragPending_ = false;
        StartImageDrag();
        return;
    }
    form_->Panel2MouseMove(event);
}

void TPaintablePanel::mouseReleaseEvent(QMouseEvent* event)
{
    // Any release disarms a drag that never started.
    dragPending_ = false;
    if (event->button() != Qt::RightButton)
        form_->Panel2MouseUp(event);
}

// ---- TChildForm --------------------------------------------------------------------------

TChildForm::TChildForm(TDaten& buffer, int bufferIndex, TShowThread* showThread, QWidget* parent)
    : QWidget(parent), buffer_(buffer), bufferIndex_(bufferIndex), showThread_(showThread),
      renderer_(ScanParams.Pixels.load(), ScanParams.Pixels.load())
{
    setObjectName("ChildForm");
    setWindowTitle("empty");
    // The renderer uses the buffer's scale; several methods assign it again before they use the
    // renderer.
    renderer_.Scale = buffer_.Scale;

    panel_ = new TPaintablePanel(this);
    panel_->setObjectName("Panel2");
    // The plot image is still null at this point; FormResize or ShowPlotArea allocate it once the
    // plot strip has a height.
    plotArea_ = new TCrossSectionArea(plotImage_, this);
    plotArea_->setObjectName("Image2");
    plotArea_->hide();
    tools_ = new TImageTools(*this);
    // BuildPopupMenu creates popupMenu_, so it must run before the tools add their items to the
    // menu.
    BuildPopupMenu();
    tools_->AddMenuItems(*popupMenu_);
    // The tools learn the click position first (MenuAt), then the menu opens at that point in
    // screen coordinates.
    connect(panel_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        tools_->MenuAt(pos);
        popupMenu_->popup(panel_->mapToGlobal(pos));
    });

    // Without a show thread the form gets no updates, ShowLine gives 0 and DrawNewLines does
    // nothing.
    if (showThread != nullptr) {
        connect(showThread, &TShowThread::updateDisplay, this, &TChildForm::WMUpdateDisplay);
        connect(showThread, &TShowThread::refreshAll, this, &TChildForm::RecalcPictureRange);
    }

    // InitColorTable calls panel_->update(), so the panel must exist before this call.
    InitColorTable();
    resize(256, 256);
    // With the start size of 256 by 256, FormResize finds no room below the square (height minus
    // width is 0), so the plot strip stays hidden.
    FormResize();
    InstallImageTouch(*this);
}

TChildForm::~TChildForm() = default;

QMdiSubWindow* TChildForm::AddToMdiArea(QMdiArea* area)
{
    QMdiSubWindow* sub = area->addSubWindow(this);
    // Closing the sub-window deletes it, and the form with it as its child.
    sub->setAttribute(Qt::WA_DeleteOnClose);
    subWindow_ = sub;
    // Only the activation of this form's own sub-window runs FormActivate.
    connect(area, &QMdiArea::subWindowActivated, this, [this](QMdiSubWindow* active) {
        if (active != nullptr && active == subWindow_)
            FormActivate();
    });
    return sub;
}

QMdiSubWindow* TChildForm::SubWindow() const
{
    return subWindow_;
}

void TChildForm::Release()
{
    // Disconnecting first stops display updates from reaching a form that is already waiting to be
    // deleted.
    if (showThread_ != nullptr)
        disconnect(showThread_, nullptr, this, nullptr);
    if (subWindow_ != nullptr) {
        subWindow_->hide();
        subWindow_->deleteLater();
    } else {
        hide();
        deleteLater();
    }
}

int TChildForm::ShowLine() const
{
    return showThread_ != nullptr ? showThread_->Line.load() : 0;
}

// The QImage uses the bitmap's bytes in place rather than copying them. It is valid only while the
// renderer's bitmap keeps its size and memory.
QImage TChildForm::Image() const
{
    const TIndexedBitmap& bitmap = renderer_.Bitmap();
    QImage image(bitmap.Bits(), bitmap.Width(), bitmap.Height(), bitmap.Stride(), QImage::Format_Indexed8);
    image.setColorTable(colorTable_);
    return image;
}

void TChildForm::InitColorTable()
{
    const bool negative = buffer_.Scale != nullptr && buffer_.Scale->FactorNegative.load();
    // A negative scale factor reverses the palette, so high values get the colours low values had.
    palette_ = BuildWindowPalette(ReadPaletteSetting(UserIni), negative);
    // The message was shown once; from now on every window reads "Standard".
    if (palette_.UserPaletteFailed)
        TPaletteChoice::Instance().FallBackToStandard();
    // colorTable_ is palette_.Table in Qt's form; index i has the same colour in both.
    colorTable_.resize(PaletteSize);
    for (int i = 0; i < PaletteSize; ++i) {
        const TPaletteEntry& e = palette_.Table[i];
        colorTable_[i] = qRgb(e.Red, e.Green, e.Blue);
    }
    panel_->update();
}

void TChildForm::ResizeImage()
{
    InitColorTable();
    renderer_.Scale = buffer_.Scale;
    int rows = buffer_.Rows();
    int cols = buffer_.Cols();
    // An empty buffer keeps the bitmap's current size rather than resizing to nothing.
    if (rows < 1 || cols < 1) {
        rows = renderer_.Bitmap().Height();
        cols = renderer_.Bitmap().Width();
    }
    renderer_.ResizeImage(rows, cols);
    // Zoom factor is the panel width per column plus 1.5, rounded; for example 600 / 256 = 2.34,
    // plus 1.5 gives 3.84, which rounds to 4.
    zoomFactor_ = static_cast<int>(Round(panel_->width() / double(cols) + 1.5));
    panel_->update();
    NotifyPictureChanged();
}

void TChildForm::RecalcPictureRange()
{
    const TImageMatrixPtr data = buffer_.Data();
    // Without data the picture and the plot stay as they are.
    if (!data)
        return;
    renderer_.Scale = buffer_.Scale;
    renderer_.RecalcPictureRange(*data, ShowLine());
    if (renderer_.CrossSecMode == CrossSectionLastThree)
        DrawCrossSection();
    panel_->update();
    NotifyPictureChanged();
}

void TChildForm::RedrawPictureInFrame(const TPanelFrame& from, const TPanelFrame& to)
{
    // Nothing is redrawn when range, angle and both centres are unchanged.
    if (from.Range == to.Range && from.Angle == to.Angle && from.XCenter == to.XCenter && from.YCenter == to.YCenter)
        return;
    TIndexedBitmap& bitmap = renderer_.EditBitmap();
    const int w = bitmap.Width();
    const int h = bitmap.Height();
    const uint8_t black = BlackIndex();
    // A copy of the old bitmap, because pixels are read from the old picture while the new one is
    // written in place.
    const TIndexedBitmap old = bitmap;
    // One source index per output pixel, in row-major order (k = row * w + col), or a negative
    // value where the new frame shows nothing of the old one.
    const std::vector<int> source = ReframePixels(w, h, from, to);
    std::size_t k = 0;
    for (int row = 0; row < h; ++row) {
        uint8_t* out = bitmap.Row(row);
        for (int col = 0; col < w; ++col, ++k) {
            const int at = source[k];
            // A source index splits into column at % w and row at / w; for example with w = 100,
            // index 250 is column 50 of row 2.
            out[col] = at < 0 ? black : old.At(at % w, at / w);
        }
    }
    panel_->update();
    NotifyPictureChanged();
}

// Only entries below PaletteMarkerBlue are searched, so the marker colours are never taken. On
// equal brightness the lowest index wins, and an empty table gives 0.
uint8_t TChildForm::BlackIndex() const
{
    // The darkest entry the data use stands for black.
    uint8_t black = 0;
    // Above the largest possible sum of 765, so the first entry searched is always taken.
    int darkest = 3 * 256;
    for (int i = 0; i < colorTable_.size() && i < PaletteMarkerBlue; ++i) {
        const QRgb c = colorTable_[i];
        if (qRed(c) + qGreen(c) + qBlue(c) < darkest) {
            darkest = qRed(c) + qGreen(c) + qBlue(c);
            black = static_cast<uint8_t>(i);
        }
    }
    return black;
}

// Shows the old picture stretched into the rectangle view of the panel and black everywhere else,
// as an immediate preview until new lines arrive.
void TChildForm::PreviewInView(const QRect& view)
{
    TIndexedBitmap& bitmap = renderer_.EditBitmap();
    const int w = bitmap.Width();
    const int h = bitmap.Height();
    const double pw = std::max(panel_->width(), 1);
    const double ph = std::max(panel_->height(), 1);
    // With an empty bitmap or view the pixels stay as they are, but the line is still resynced and
    // the panel repainted.
    if (w > 0 && h > 0 && view.width() > 0 && view.height() > 0) {
        const uint8_t black = BlackIndex();
        const TIndexedBitmap old = bitmap;
        // Each pixel's middle on the panel; inside the view it shows the
        // old picture stretched over the view, outside it is black.
        for (int row = 0; row < h; ++row) {
            uint8_t* out = bitmap.Row(row);
            const double y = (row + 0.5) * ph / h - view.top();
            // Example: a 100 by 100 bitmap on a 200 by 200 panel with the view at (50, 50), sized
            // 100 by 100. Row 25 has y = 25.5 * 2 - 50 = 1 and reads old row 1; row 74 reads old
            // row 99; row 75 gets y = 101, so from = 101 and the pixel is black.
            const int from = static_cast<int>(std::floor(y * h / view.height()));
            for (int col = 0; col < w; ++col) {
                const double x = (col + 0.5) * pw / w - view.left();
                const int at = static_cast<int>(std::floor(x * w / view.width()));
                out[col] = x < 0 || y < 0 || at >= w || from >= h ? black : old.At(at, from);
            }
        }
    }
    ResyncShowLine();
    panel_->update();
    NotifyPictureChanged();
}

void TChildForm::NotifyPictureChanged()
{
    if (PictureChanged)
        PictureChanged(*this);
}

void TChildForm::ResyncShowLine()
{
    // The lines drawn next start where the scan is now, over the preview.
    if (showThread_ != nullptr)
        showThread_->FirstLine = std::min<int32_t>(showThread_->Line.load(), buffer_.Rows());
}

void TChildForm::DrawNewLines()
{
    if (showThread_ == nullptr)
        return;
    const TImageMatrixPtr data = buffer_.Data();
    if (!data)
        return;
    renderer_.Scale = buffer_.Scale;
    // When the renderer reports that nothing was drawn, the plot and the panel are left alone.
    if (!renderer_.DrawNewLines(*data, showThread_->Line.load(), showThread_->FirstLine.load()))
        return;
    if (renderer_.CrossSecMode == CrossSectionLastThree)
        DrawCrossSection();
    panel_->update();
}

void TChildForm::RefreshDisplay()
{
    // During a scan the tip keeps this line text; otherwise UpdateRangeText replaces it with the
    // range text.
    hint_ = renderer_.LineText();
    if (renderer_.CrossSecMode == CrossSectionLastThree)
        DrawCrossSection();
    UpdateRangeText();
    panel_->setToolTip(hint_);
    panel_->setStatusTip(hint_);
    panel_->update();
}

void TChildForm::UpdateRangeText()
{
    // An unset ScanRunning hook counts as no scan running.
    if (ScanRunning && ScanRunning())
        return;
    if (buffer_.Scale == nullptr)
        return;
    renderer_.Scale = buffer_.Scale;
    hint_ = renderer_.RangeText();
    panel_->setToolTip(hint_);
    panel_->setStatusTip(hint_);
}

void TChildForm::WMUpdateDisplay(bool newLinesOnly)
{
    // Hidden windows skip both kinds of update.
    if (!isVisible())
        return;
    if (newLinesOnly)
        DrawNewLines();
    else
        RefreshDisplay();
}

void TChildForm::DrawCrossSection()
{
    if (plotImage_.isNull() || plotImage_.height() <= PlotLabelHeight)
        return;
    QPainter painter(&plotImage_);
    const int width = plotImage_.width();
    // The read-out in one line where it fits, else dY above Min and Max.
    QString label = renderer_.CrossSectionLabel();
    const QFontMetrics metrics = painter.fontMetrics();
    // The text starts at x = 5, so that much width is kept free.
    if (metrics.horizontalAdvance(label) > width - 5)
        label.replace(" | ", "\n");
    // Label height is the number of text lines times the line spacing plus 2, at least
    // PlotLabelHeight and at most one pixel less than the image, so the plot keeps at least one
    // row.
    const int labelHeight =
        std::min(std::max(PlotLabelHeight, static_cast<int>(label.count(QLatin1Char('\n')) + 1) * metrics.lineSpacing() + 2),
                 plotImage_.height() - 1);
    const int h = plotImage_.height() - labelHeight;
    const double low = renderer_.CrossMin();
    const double high = renderer_.CrossMax();
    // Pixels per data unit; flat data, where maximum equals minimum, use 1 so there is no division
    // by zero.
    const double scale = high != low ? h / (high - low) : 1.0;

    painter.fillRect(plotImage_.rect(), Qt::white);
    painter.setPen(QPen(QColor(128, 128, 128), 0, Qt::DotLine));
    // Six dotted lines each way, at 0, 1/5 up to 5/5 of the plot, divide it into five by five
    // cells.
    for (int k = 0; k <= 5; ++k) {
        const int x = k * (width - 1) / 5;
        const int y = k * h / 5;
        painter.drawLine(x, 0, x, h);
        painter.drawLine(0, y, width, y);
    }
    painter.setPen(Qt::black);
    painter.drawText(QRect(5, h + 2, width - 5, labelHeight - 2), Qt::AlignLeft | Qt::AlignTop, label);

    // The third line red, the second green, the current line blue on top.
    const QColor colours[3] = {Qt::blue, QColor(0, 128, 0), Qt::red};
    const int cols = static_cast<int>(renderer_.CrossSection(0).size());
    // Drawn from curve 2 down to 0, so curve 0, the current line, is painted last and lies on top.
    for (int k = 2; k >= 0; --k) {
        const std::vector<double>& values = renderer_.CrossSection(k);
        QPolygon line(cols);
        for (int i = 0; i < cols; ++i) {
            // Column i maps to i * width / cols, spreading the curve over the full width whatever
            // the column count.
            const int x = static_cast<int>(Round(i / (double(cols) / width)));
            const double y = h - Round((values[i] - low) * scale);
            // The clamp keeps huge values, as from a tiny range, within int range before
            // conversion.
            line[i] = QPoint(x, static_cast<int>(std::clamp(y, -1.0e6, 1.0e6)));
        }
        painter.setPen(colours[k]);
        painter.drawPolyline(line);
    }
    plotArea_->update();
}

void TChildForm::closeEvent(QCloseEvent* event)
{
    // The window lives exactly as long as its box is checked: closing it
    // unchecks the box, which frees the buffer and closes every window of
    // it. Queued, so that work (it waits for the threads) does not run inside
    // the frame's close.
    auto* box = qobject_cast<QAbstractButton*>(CheckBox.data());
    if (box != nullptr && box->isChecked()) {
        event->ignore();
        QMetaObject::invokeMethod(
            box, [box] { box->setChecked(false); }, Qt::QueuedConnection);
        return;
    }
    QWidget::closeEvent(event);
}

void TChildForm::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    FormResize();
}

void TChildForm::SetClientHeight(int height)
{
    if (height == this->height())
        return;
    // Inside an MDI frame the frame is resized by the difference, because the frame's height also
    // includes its title bar.
    if (subWindow_ != nullptr)
        subWindow_->resize(subWindow_->width(), subWindow_->height() + height - this->height());
    else
        resize(width(), height);
}

void TChildForm::FormResize()
{
    // SetClientHeight below triggers resizeEvent again; this flag stops the nested call.
    if (inFormResize_)
        return;
    inFormResize_ = true;
    const int w = std::max(width(), 1);
    // The height is forced to the width plus an extra between 0 and a third of the width. For w =
    // 300 and height 450, the extra is clamp(150, 0, 100) = 100; a height of 280 gives an extra of
    // 0.
    SetClientHeight(w + std::clamp(height() - w, 0, w / 3));
    // Height is read again after the resize, and clamped again in case the resize did not take
    // effect.
    const int plotHeight = std::clamp(height() - w, 0, w / 3);

    panel_->setGeometry(0, 0, w, w);
    panel_->DrawnLeft = 0;
    panel_->DrawnTop = 0;
    panel_->DrawnWidth = w;
    panel_->DrawnHeight = w;
    plotArea_->setGeometry(0, w, w, plotHeight);
    plotArea_->setVisible(plotHeight > 0);
    if (plotHeight > 0) {
        plotImage_ = QImage(w, plotHeight, QImage::Format_RGB32);
        plotImage_.fill(Qt::white);
    } else {
        plotImage_ = QImage();
    }
    zoomFactor_ = static_cast<int>(Round(w / double(std::max(renderer_.Bitmap().Width(), 1)) + 1.5));
    inFormResize_ = false;

    // Mode changes come after the flag is cleared, so that the calls they make may resize again.
    if (plotHeight > 0) {
        if (renderer_.CrossSecMode != CrossSectionLastThree) {
            // A plot area made by enlarging the window shows the last three lines.
            renderer_.CrossSecMode = CrossSectionLastThree;
            UpdateModeChecks();
            if (buffer_.HasBuffer()) {
                RecalcPictureRange();
                RefreshDisplay();
            }
        } else {
            DrawCrossSection();
        }
    } else if (renderer_.CrossSecMode != CrossSectionNone) {
        renderer_.CrossSecMode = CrossSectionNone;
        UpdateModeChecks();
    }
}

void TChildForm::ShowPlotArea(bool shown)
{
    const int w = std::max(width(), 1);
    // Without this flag, the resize would let FormResize set the cross-section mode from the size.
    inFormResize_ = true; // the mode is being set by the menu, not by the size
    SetClientHeight(shown ? w + w / 3 : w);
    inFormResize_ = false;
    const int plotHeight = shown ? std::clamp(height() - w, 0, w / 3) : 0;
    plotArea_->setGeometry(0, w, w, plotHeight);
    plotArea_->setVisible(plotHeight > 0);
    plotImage_ = plotHeight > 0 ? QImage(w, plotHeight, QImage::Format_RGB32) : QImage();
    if (!plotImage_.isNull())
        plotImage_.fill(Qt::white);
    plotArea_->update();
}

void TChildForm::BuildPopupMenu()
{
    popupMenu_ = new QMenu(this);
    popupMenu_->setObjectName("PopupMenu1");
    // Each group's actions are checkable and exclusive, and action i calls the handler with i. The
    // list order must therefore match the mode numbers that UpdateModeChecks uses as indexes.
    auto addGroup = [this](const QString& title, const QStringList& texts, const QStringList& names,
                           QList<QAction*>& items, void (TChildForm::*handler)(int)) {
        QMenu* sub = popupMenu_->addMenu(title);
        auto* group = new QActionGroup(sub);
        for (int i = 0; i < texts.size(); ++i) {
            QAction* action = sub->addAction(texts[i]);
            action->setObjectName(names[i]);
            action->setCheckable(true);
            group->addAction(action);
            connect(action, &QAction::triggered, this, [this, handler, i] { (this->*handler)(i); });
            items << action;
        }
    };
    addGroup("Gain", {"Every Line", "Last Picture", "Current Picture", "Manual"},
             {"GainEveryLineItem", "GainLastPictureItem", "GainCurrentPictureItem", "GainManualItem"}, gainItems_,
             &TChildForm::SetGainMode);
    addGroup("Slope", {"None", "Every Line", "Last Picture", "Current Picture"},
             {"SlopeNoneItem", "SlopeEveryLineItem", "SlopeLastPictureItem", "SlopeCurrentPictureItem"}, slopeItems_,
             &TChildForm::SetSlopeMode);
    addGroup("Cross Section", {"None", "Last Line", "Last Three Lines"},
             {"CrossSectionNone", "CrossSectionLast", "CrossSectionLastThree"}, crossItems_,
             &TChildForm::SetCrossSectionMode);
    UpdateModeChecks();
}

void TChildForm::UpdateModeChecks()
{
    // The modes are made valid first because they index the item lists (four, four and three
    // actions).
    renderer_.ValidateModes();
    gainItems_[renderer_.GainMode]->setChecked(true);
    slopeItems_[renderer_.SlopeMode]->setChecked(true);
    crossItems_[renderer_.CrossSecMode]->setChecked(true);
}

void TChildForm::FormActivate()
{
    UpdateModeChecks();
    // The plot strip follows the mode first, then FormResize lays the window out to match it.
    ShowPlotArea(renderer_.CrossSecMode != CrossSectionNone);
    FormResize();
    ShowGainBoxes();
}

void TChildForm::ShowGainBoxes()
{
    if (!ShowManualGainBoxes)
        return;
    if (renderer_.GainMode == GainManual)
        ShowManualGainBoxes(true, GetManualOffset(), GetManualRange());
    else
        ShowManualGainBoxes(false, 0.0, 0.0);
}

void TChildForm::SetGainMode(int mode)
{
    renderer_.GainMode = mode;
    // Entering manual gain starts the manual range from the renderer's current values.
    if (mode == GainManual)
        renderer_.InitManualRange();
    UpdateModeChecks();
    RecalcPictureRange();
    RefreshDisplay();
    ShowGainBoxes();
}

void TChildForm::SetSlopeMode(int mode)
{
    // The new slope mode first, so the manual contrast comes from its ranges.
    renderer_.SlopeMode = mode;
    if (renderer_.GainMode == GainManual)
        renderer_.InitManualRange();
    UpdateModeChecks();
    RecalcPictureRange();
    RefreshDisplay();
    ShowGainBoxes();
}

void TChildForm::SetCrossSectionMode(int mode)
{
    renderer_.CrossSecMode = mode;
    renderer_.ValidateModes();
    UpdateModeChecks();
    // The plot strip is shown for any mode except None; only LastThree recalculates, because only
    // that mode draws from here.
    ShowPlotArea(renderer_.CrossSecMode != CrossSectionNone);
    if (renderer_.CrossSecMode == CrossSectionLastThree) {
        RecalcPictureRange();
        RefreshDisplay();
    }
}

void TChildForm::SetManualOffset(double value)
{
    // The renderer gets the buffer's current scale before the value is set.
    renderer_.Scale = buffer_.Scale;
    renderer_.SetManualOffset(value);
}

double TChildForm::GetManualOffset() const
{
    return renderer_.GetManualOffset();
}

void TChildForm::SetManualRange(double value)
{
    renderer_.Scale = buffer_.Scale;
    renderer_.SetManualRange(value);
}

double TChildForm::GetManualRange() const
{
    return renderer_.GetManualRange();
}

void TChildForm::ApplyManualGain(bool isRange, double value)
{
    if (isRange)
        SetManualRange(value);
    else
        SetManualOffset(value);
    RecalcPictureRange();
    RefreshDisplay();
}

void TChildForm::ReadSettings(const TQVTIniFile& ini)
{
    // Values are taken as read; UpdateModeChecks at the end validates the modes.
    renderer_.GainMode = ini.ReadInteger(Section, "SlopeGain", 0);
    renderer_.SlopeMode = ini.ReadInteger(Section, "SlopeSlop", 0);
    renderer_.CrossSecMode = ini.ReadInteger(Section, "CrossSec", 0);
    SetManualOffset(ini.ReadFloat(Section, "ManualOffset", 0.0));
    SetManualRange(ini.ReadFloat(Section, "ManualRange", 1.0));
    UpdateModeChecks();
}

void TChildForm::WriteSettings(TQVTIniFile& ini) const
{
    // Position and size are those of the MDI frame when there is one.
    const QWidget* frame = subWindow_ != nullptr ? static_cast<const QWidget*>(subWindow_.data()) : this;
    ini.WriteInteger(Section, "SlopeGain", renderer_.GainMode);
    ini.WriteInteger(Section, "SlopeSlop", renderer_.SlopeMode);
    ini.WriteInteger(Section, "CrossSec", renderer_.CrossSecMode);
    ini.WriteInteger(Section, "Left", frame->x());
    ini.WriteInteger(Section, "Top", frame->y());
    // The size is kept only when not minimized, so a minimized frame does not overwrite the last
    // normal size.
    if (!frame->isMinimized()) {
        ini.WriteInteger(Section, "Width", frame->width());
        ini.WriteInteger(Section, "Height", frame->height());
    }
    ini.WriteFloat(Section, "ManualOffset", GetManualOffset());
    ini.WriteFloat(Section, "ManualRange", GetManualRange());
}

bool TChildForm::HeldByTouch(const QMouseEvent* event) const
{
    // Only mouse events synthesized by the system are dropped while a touch holds the image;
    // events from a real mouse always reach the tools.
    return (touchHoldsImage_ || ImageTouchActive(*this)) && event->source() != Qt::MouseEventNotSynthesized;
}

void TChildForm::Panel2MouseDown(QMouseEvent* event)
{
    if (!HeldByTouch(event))
        tools_->MouseDown(event->position().toPoint(), event->button(), event->buttons().testFlag(Qt::LeftButton));
}

void TChildForm::Panel2MouseMove(QMouseEvent* event)
{
    if (!HeldByTouch(event))
        tools_->MouseMove(event->position().toPoint(), event->buttons().testFlag(Qt::LeftButton));
}

void TChildForm::Panel2MouseUp(QMouseEvent* event)
{
    if (!HeldByTouch(event))
        tools_->MouseUp(event->position().toPoint());
}

void TChildForm::PaintOverlays(QPainter& painter)
{
    tools_->Paint(painter);
}

void TChildForm::keyPressEvent(QKeyEvent* event)
{
    // KeyDown returns true when a tool consumed the key.
    if (!tools_->KeyDown(event->key(), event->modifiers()))
        QWidget::keyPressEvent(event); // on to the document area, as before
}

void TChildForm::wheelEvent(QWheelEvent* event)
{
    // The wheel over a picture means nothing; it must not scroll the area.
    event->accept();
}

} // namespace qvt
