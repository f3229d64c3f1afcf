#include "widgets/OnScreen.h"

#include "core/IniFile.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <optional>

namespace qvt {

QRect RectOnScreen(const QRect& frame, const QRect& available)
{
    if (available.isEmpty())
        return frame;
    const auto fit = [](int pos, int size, int low, int span) {
        return size >= span ? low : std::clamp(pos, low, low + span - size);
    };
    QRect r = frame;
    r.moveTo(fit(frame.x(), frame.width(), available.x(), available.width()),
             fit(frame.y(), frame.height(), available.y(), available.height()));
    return r;
}

namespace {

// Title bar and borders of a typical desktop's window frame.
constexpr int TitleBar = 30;
constexpr int Border = 4;

bool Covers(const QRect& r, const QList<QRect>& list)
{
    return std::any_of(list.begin(), list.end(), [&r](const QRect& t) { return r.intersects(t); });
}

qint64 CoveredArea(const QRect& r, const QList<QRect>& list)
{
    qint64 area = 0;
    for (const QRect& t : list) {
        const QRect i = r.intersected(t);
        area += qint64(i.width()) * i.height();
    }
    return area;
}

// Windows that take part in the placing: ordinary and tool windows the
// operator works with, not boxes that hold the keyboard.
bool IsPlacedWindow(const QWidget* w)
{
    if (!w->isWindow() || w->windowModality() != Qt::NonModal ||
        (w->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)))
        return false;
    const Qt::WindowType type = w->windowType();
    return type == Qt::Window || type == Qt::Dialog || type == Qt::Tool;
}

QPointer<QWidget>& Host()
{
    static QPointer<QWidget> host;
    return host;
}

bool IsMainWindow(const QWidget* w)
{
    return w == Host();
}

} // namespace

QRect FreePlace(const QRect& frame, const QRect& available, const QList<QRect>& taken, const QList<QRect>& preferred)
{
    const QRect start = RectOnScreen(frame, available);
    if (!Covers(start, taken))
        return start;
    QList<int> xs{start.x(), available.left(), available.right() + 1 - frame.width()};
    QList<int> ys{start.y(), available.top(), available.bottom() + 1 - frame.height()};
    for (const QList<QRect>* list : {&taken, &preferred}) {
        for (const QRect& t : *list) {
            xs << t.right() + 1 << t.left() - frame.width() << t.left();
            ys << t.bottom() + 1 << t.top() - frame.height() << t.top();
        }
    }
    const auto distance = [&start](const QRect& r) {
        const qint64 dx = r.x() - start.x();
        const qint64 dy = r.y() - start.y();
        return dx * dx + dy * dy;
    };
    // Clear of both, else clear of the tool windows, else covering least.
    std::optional<QRect> clear;
    std::optional<QRect> clearOfTaken;
    QRect least = start;
    qint64 leastArea = CoveredArea(start, taken);
    for (const int x : xs) {
        for (const int y : ys) {
            const QRect r = RectOnScreen(QRect(QPoint(x, y), frame.size()), available);
            if (!Covers(r, taken)) {
                if (!Covers(r, preferred) && (!clear || distance(r) < distance(*clear)))
                    clear = r;
                if (!clearOfTaken || distance(r) < distance(*clearOfTaken))
                    clearOfTaken = r;
                continue;
            }
            const qint64 area = CoveredArea(r, taken);
            if (area < leastArea || (area == leastArea && distance(r) < distance(least))) {
                least = r;
                leastArea = area;
            }
        }
    }
    return clear ? *clear : clearOfTaken ? *clearOfTaken : least;
}

void SetMainWindowForPlacing(QWidget* main)
{
    Host() = main;
}

QRect DesktopFrame(const QWidget* w)
{
    const QRect frame = w->frameGeometry();
    if (frame != w->geometry())
        return frame;
    // The stored place is the frame's top-left corner.
    return QRect(w->pos(), w->size() + QSize(2 * Border, TitleBar + Border));
}

namespace {

// `grown`: the window's view made it larger where it stands. Otherwise a
// window that fits where the operator (or the bundled settings) put it stays
// there, over others or not; only one the screen has to move goes where it
// covers no other.
void PlaceNow(QWidget* w, bool grown)
{
    if (w == nullptr || !w->isVisible() || !w->isWindow())
        return;
    const QRect frame = DesktopFrame(w);
    QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (screen == nullptr)
        screen = QGuiApplication::screenAt(frame.topLeft());
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    // The main window holds the images: the others keep clear of it where
    // they can; a tool window never opens over another.
    QList<QRect> taken;
    QList<QRect> preferred;
    if (IsPlacedWindow(w) && !IsMainWindow(w)) {
        for (QWidget* other : QApplication::topLevelWidgets()) {
            if (other == w || !other->isVisible() || !IsPlacedWindow(other))
                continue;
            (IsMainWindow(other) ? preferred : taken) << DesktopFrame(other);
        }
    }
    const QRect available = screen->availableGeometry();
    if (!grown && RectOnScreen(frame, available) == frame)
        return;
    const QRect placed = FreePlace(frame, available, taken, preferred);
    if (placed.topLeft() == frame.topLeft())
        return;
    const QPoint from = w->pos();
    const QPoint to = from + (placed.topLeft() - frame.topLeft());
    // The window's settings keep the place the operator gave it.
    TQVTIniFile::NoteScreenMadePlace(true, from.x(), to.x());
    TQVTIniFile::NoteScreenMadePlace(false, from.y(), to.y());
    w->move(to);
}

} // namespace

void PlaceClearOfOthers(QWidget* w)
{
    PlaceNow(w, true);
    // Once more when its layout has given the window its final size.
    QTimer::singleShot(0, w, [w] { PlaceNow(w, true); });
}

namespace {

class TCloseAlong : public QObject {
public:
    TCloseAlong(QWidget* owner, QWidget* options) : QObject(options), options_(options)
    {
        owner->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // A window system's hide (minimising) is no closing.
        if (event->type() == QEvent::Hide && !event->spontaneous() && options_->isVisible())
            options_->close();
        return false;
    }

private:
    QWidget* options_;
};

} // namespace

namespace {

class TEscapeCloses : public QObject {
public:
    explicit TEscapeCloses(QWidget* window) : QObject(window), window_(window) { window->installEventFilter(this); }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress || static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape ||
            static_cast<QKeyEvent*>(event)->modifiers() != Qt::NoModifier)
            return false;
        window_->close();
        return true;
    }

private:
    QWidget* window_;
};

} // namespace

void CloseOnEscape(QWidget* window)
{
    if (window != nullptr)
        new TEscapeCloses(window);
}

void CloseAlongWith(QWidget* owner, QWidget* options)
{
    if (owner != nullptr && options != nullptr)
        new TCloseAlong(owner, options);
}

bool TKeepOnScreen::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Show || !watched->isWidgetType())
        return false;
    auto* w = static_cast<QWidget*>(watched);
    if (!w->isWindow() || (w->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)))
        return false;
    const Qt::WindowType type = w->windowType();
    if (type != Qt::Window && type != Qt::Dialog && type != Qt::Tool)
        return false;
    PlaceNow(w, false);
    // Once more when its layout has given the window its final size.
    QTimer::singleShot(0, w, [w] { PlaceNow(w, false); });
    return false;
}

} // namespace qvt
