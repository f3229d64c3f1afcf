/*
 * Builds a scrolling sheet with one row per channel slot, each row a caption plus line edits and
 * check boxes placed from ScaleCells, and stores each confirmed cell in the [Scale] section of
 * MainIni. A cell's object name, made by ScaleCellKey from row and suffix, is also its settings
 * key, and a dynamic property holding the suffix leads back to its ScaleCells entry. Typing turns
 * a line edit silver and Enter stores it. Number and text cells are kept only if
 * link_.ReloadScales accepts them; otherwise the old value is restored and the cell turns red.
 * FormCreate has to run after construction to build the rows and size the window, RefreshCells
 * reloads every cell each time the form is shown, and closing is refused while the scales fail to
 * reload.
 */
#include "images/ScaleForm.h"

#include "core/IniFile.h"
#include "device/ChannelTable.h"
#include "device/InOutForm.h"
#include "images/ScaleTable.h"
#include "images/SetupForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace qvt {

// Points to the first form constructed, and is cleared only by that form's destructor.
TScaleForm* ScaleForm = nullptr;

namespace {
const QString Section = "Scale";
constexpr int CellHeight = 14;
// Room a frameless line edit keeps left and right of its text.
constexpr int CellTextMargin = 4;
// The narrowest gap between two columns of the table's own layout (Name to Unit).
constexpr int ColumnGap = 6;
// The name of the dynamic property that holds a cell's ScaleCells suffix, which CellOf reads back.
const char* const CellProperty = "ScaleCell";

// This is a linear search over ScaleCells. It returns nullptr when no entry has the suffix stored
// on the widget.
const TScaleCell* CellOf(const QObject* widget)
{
    const QString suffix = widget->property(CellProperty).toString();
    for (const TScaleCell& c : ScaleCells)
        if (suffix == QLatin1String(c.Suffix))
            return &c;
    return nullptr;
}
} // namespace

TScaleForm::TScaleForm(TInOutForm& link, QWidget* parent) : QWidget(parent, Qt::Window), link_(link)
{
    setObjectName("ScaleForm");
    setWindowTitle("Scale");
    // Qt::Window makes the form a top-level window even when it has a parent.
    setWindowFlag(Qt::WindowStaysOnTopHint);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    layout->addWidget(scroll_);
    sheet_ = new QWidget;
    scroll_->setWidget(sheet_);
    if (ScaleForm == nullptr)
        ScaleForm = this;
}

TScaleForm::~TScaleForm()
{
    if (ScaleForm == this)
        ScaleForm = nullptr;
}

void TScaleForm::FormCreate()
{
    if (MainIni != nullptr)
        move(MainIni->ReadFormPosLeft(Section, 10), MainIni->ReadInteger(Section, "FormPosTop", 1));
    // Override cursors stack, so each set here has to be matched by the restore after BuildRows.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    BuildRows();
    QApplication::restoreOverrideCursor();
    // Full height is the last row's y plus 46. The window may not grow taller than the sheet, and
    // a stored height is clipped to it: a stored 400 with full 300 gives 300.
    const int full = ScaleRowY(ChannelSlotCount - 1) + 46;
    sheet_->setFixedSize(sheetWidth_, full);
    setMaximumHeight(full);
    const int height = MainIni ? MainIni->ReadInteger(Section, "FormHeight", 400) : 400;
    resize(sheetWidth_ + 20, std::min(height, full));
    RefreshCells();
}

void TScaleForm::FormDestroy()
{
    // With no settings file, the position and height are not saved.
    if (MainIni == nullptr)
        return;
    MainIni->WriteInteger(Section, "FormPosLeft", x());
    MainIni->WriteInteger(Section, "FormPosTop", y());
    MainIni->WriteInteger(Section, "FormHeight", height());
}

void TScaleForm::BuildRows()
{
    // These are the heading x positions as designed. Heading i moves by as much as cell i moves
    // (xs[i] - ScaleCells[i].X), so ScaleCells needs at least ten entries in this order.
    const std::array<std::pair<const char*, int>, 10> headings = {{{"IO", 38},
                                                                   {"IOFast", 65},
                                                                   {"Use", 100},
                                                                   {"Name", 128},
                                                                   {"Unit", 192},
                                                                   {"Scale", 232},
                                                                   {"Min", 296},
                                                                   {"Max", 360},
                                                                   {"Offset", 424},
                                                                   {"Invers", 504}}};
    // The number cells are as wide as the longest value they can show; the
    // columns right of them move along.
    QFont cellFont = font();
    cellFont.setPixelSize(11);
    const int numberWidth = QFontMetrics(cellFont).horizontalAdvance(ScaleWidestNumberText()) + 2 * CellTextMargin;
    const QFontMetrics metrics(cellFont);
    // Text cells are as wide as their longest text, "Topography" whole.
    const auto textWidth = [&](const TScaleCell& cell) {
        int widest = 0;
        // Inputs-only cells have no widget on rows before FirstAdcSlot, so those rows do not count
        // towards the width.
        for (int row = cell.InputsOnly ? FirstAdcSlot : 0; row < ChannelSlotCount; ++row)
            widest = std::max(widest, metrics.horizontalAdvance(TextCellContent(row, cell)));
        return widest + 2 * CellTextMargin;
    };
    // A wider cell takes up the gap before the next column first; the
    // columns right of it move only by what the gap cannot hold.
    std::array<int, ScaleCells.size()> xs{};
    std::array<int, ScaleCells.size()> widths{};
    int right = 0;
    for (size_t i = 0; i < ScaleCells.size(); ++i) {
        const TScaleCell& cell = ScaleCells[i];
        // Each column keeps at least its designed X. With ColumnGap 6 and X 128, a previous right
        // edge of 120 leaves the column at 128, while a right edge of 130 pushes it to 136.
        xs[i] = std::max(cell.X, right + ColumnGap);
        widths[i] = cell.Width;
        // Widths only grow. Check cells keep their designed width.
        if (cell.Kind == ScaleCellKind::Number)
            widths[i] = std::max(cell.Width, numberWidth);
        else if (cell.Kind == ScaleCellKind::Text || cell.Kind == ScaleCellKind::Label)
            widths[i] = std::max(cell.Width, textWidth(cell));
        right = xs[i] + widths[i];
    }
    // The sheet reaches 40 px past the last column's right edge.
    sheetWidth_ = xs.back() + widths.back() + 40;
    for (size_t i = 0; i < headings.size(); ++i) {
        auto* h = new QLabel(headings[i].first, sheet_);
        h->move(headings[i].second + xs[i] - ScaleCells[i].X, 0);
    }
    for (int row = 0; row < ChannelSlotCount; ++row) {
        // The +10 keeps the rows clear of the heading labels, which sit at y 0.
        const int y = ScaleRowY(row) + 10;
        auto* caption = new QLabel(ScaleRowCaption(row), sheet_);
        caption->setObjectName(ScaleCellKey(row, "Label1"));
        caption->move(10, y);
        for (size_t i = 0; i < ScaleCells.size(); ++i) {
            const TScaleCell& cell = ScaleCells[i];
            if (cell.InputsOnly && row < FirstAdcSlot)
                continue;
            // This name is how EditCell and CheckCell find the widget, and it is the [Scale] key
            // that EnterCell and ClickCheck write.
            const QString name = ScaleCellKey(row, cell.Suffix);
            if (cell.Kind == ScaleCellKind::Check || cell.Kind == ScaleCellKind::CheckReload) {
                auto* box = new QCheckBox(sheet_);
                box->setObjectName(name);
                box->setProperty(CellProperty, QString(cell.Suffix));
                box->setGeometry(xs[i], y, widths[i], CellHeight + 2);
                // clicked fires only on the operator's click, not on setChecked, so RefreshCells
                // never stores anything.
                connect(box, &QCheckBox::clicked, this, [this, box] { ClickCheck(box); });
                continue;
            }
            auto* edit = new QLineEdit(sheet_);
            edit->setObjectName(name);
            edit->setProperty(CellProperty, QString(cell.Suffix));
            edit->setGeometry(xs[i], y, widths[i], CellHeight + 4);
            edit->setFrame(false);
            edit->setFont(cellFont);
            // textEdited fires only on typing, so the setText in RefreshCells does not mark a cell
            // silver.
            connect(edit, &QLineEdit::textEdited, this, [this, edit] { Paint(edit, "silver"); });
            connect(edit, &QLineEdit::returnPressed, this, [this, edit] { EnterCell(edit); });
            Paint(edit, "white");
        }
    }
}

void TScaleForm::RefreshCells()
{
    for (int row = 0; row < ChannelSlotCount; ++row) {
        const TIOScale& scale = ChannelTable[row];
        QLineEdit* unit = EditCell(row, "Edit1");
        // Every built row has an Edit1 cell, so a missing one means FormCreate has not built the
        // sheet yet, for example when the form is shown before it.
        if (unit == nullptr)
            return; // the rows are not there (yet)
        for (const TScaleCell& cell : ScaleCells) {
            const QString key = ScaleCellKey(row, cell.Suffix);
            if (QCheckBox* box = CheckCell(row, cell.Suffix)) {
                // CheckBox2 mirrors the table's Invers flag. Every other box reads its [Scale]
                // key, and is unchecked when the key or the settings file is missing.
                const bool on = QLatin1String(cell.Suffix) == QLatin1String("CheckBox2")
                                    ? scale.Invers.load()
                                    : (MainIni ? MainIni->ReadBool(Section, key, false) : false);
                box->setChecked(on);
            } else if (QLineEdit* edit = EditCell(row, cell.Suffix)) {
                edit->setText(cell.Kind == ScaleCellKind::Number ? ScaleNumberText(scale, cell.Suffix)
                                                                 : TextCellContent(row, cell));
                Paint(edit, "white");
            }
        }
    }
}

QString TScaleForm::TextCellContent(int row, const TScaleCell& cell)
{
    // Label cells fall back to the table's label only when there is no settings file. Edit1 always
    // shows the table's unit, and other text cells show their key, which is empty by default.
    if (cell.Kind == ScaleCellKind::Label)
        return MainIni ? MainIni->ReadString(Section, ScaleCellKey(row, cell.Suffix), "unknown")
                       : ChannelTable[row].Label;
    if (QLatin1String(cell.Suffix) == QLatin1String("Edit1"))
        return ChannelTable[row].UnitName;
    return MainIni ? MainIni->ReadString(Section, ScaleCellKey(row, cell.Suffix), "") : QString();
}

QLineEdit* TScaleForm::EditCell(int row, const char* suffix) const
{
    // Only direct children are searched, and every cell is created directly on sheet_.
    return sheet_->findChild<QLineEdit*>(ScaleCellKey(row, suffix), Qt::FindDirectChildrenOnly);
}

QCheckBox* TScaleForm::CheckCell(int row, const char* suffix) const
{
    return sheet_->findChild<QCheckBox*>(ScaleCellKey(row, suffix), Qt::FindDirectChildrenOnly);
}

QString TScaleForm::CellColor(const QWidget* cell)
{
    return cell->property("Color").toString();
}

void TScaleForm::Paint(QWidget* cell, const char* color)
{
    // The colour is also kept as a property, so CellColor can report it without parsing the style
    // sheet.
    cell->setProperty("Color", QString(color));
    cell->setStyleSheet(QString("QLineEdit { background: %1; }").arg(QLatin1String(color)));
}

void TScaleForm::EnterCell(QLineEdit* edit)
{
    const TScaleCell* cell = CellOf(edit);
    // Nothing is stored without a settings file, and the cell keeps its colour.
    if (cell == nullptr || MainIni == nullptr)
        return;
    const QString key = edit->objectName();
    switch (cell->Kind) {
    case ScaleCellKind::Number: {
        QString stored;
        // ScaleNumberToStore produces the form to store. A refused text turns the cell red and
        // writes nothing.
        if (!ScaleNumberToStore(edit->text(), stored, QLatin1String(cell->Suffix))) {
            Paint(edit, "red");
            return;
        }
        // Z's scale cell must first pass the ZFactorTyped hook when one is set. If the hook
        // refuses it, the cell turns red and nothing is written.
        if (key == ScaleCellKey(SlotZ, "Edit2") && ZFactorTyped && !ZFactorTyped(stored.toDouble())) {
            Paint(edit, "red");
            return;
        }
        // The cell then shows the number in the form it was stored in.
        edit->setText(stored);
        Paint(edit, StoreReloaded(key, stored) ? "white" : "red");
        break;
    }
    case ScaleCellKind::Text:
        Paint(edit, StoreReloaded(key, edit->text()) ? "white" : "red");
        break;
    // Label cells are written without a reload, so the scales never refuse them.
    case ScaleCellKind::Label:
        MainIni->WriteString(Section, key, edit->text());
        Paint(edit, "white");
        break;
    default:
        break;
    }
}

bool TScaleForm::StoreReloaded(const QString& key, const QString& text)
{
    // This records whether the key existed, so that a refused value removes the key again instead
    // of leaving an empty entry.
    const bool had = MainIni->ValueExists(Section, key);
    const QString before = MainIni->ReadString(Section, key, QString());
    MainIni->WriteString(Section, key, text);
    if (link_.ReloadScales())
        return true;
    // A cell the scales refuse (the reload has said why) is not kept: the
    // file and the table go back to what they held.
    if (had)
        MainIni->WriteString(Section, key, before);
    else
        MainIni->DeleteKey(Section, key);
    // The second reload brings the table back in line with the restored file, and its result is
    // not checked.
    link_.ReloadScales();
    return false;
}

void TScaleForm::ClickCheck(QCheckBox* box)
{
    const TScaleCell* cell = CellOf(box);
    if (cell == nullptr || MainIni == nullptr)
        return;
    // Whether a channel is listed matters to the channel choice only, which
    // picks it up when the window closes.
    if (cell->Kind != ScaleCellKind::CheckReload) {
        MainIni->WriteBool(Section, box->objectName(), box->isChecked());
        return;
    }
    // A box the scales refuse (the reload has said why) is not kept.
    if (!StoreReloaded(box->objectName(), box->isChecked() ? "1" : "0"))
        box->setChecked(!box->isChecked());
}

bool TScaleForm::FormCloseQuery()
{
    // If the scales do not reload, the form stays open.
    if (!link_.ReloadScales())
        return false;
    if (SetupForm != nullptr)
        SetupForm->BuildGrid();
    return true;
}

void TScaleForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Each time the form is shown, every cell is read again from the file and the table, which
    // drops unconfirmed edits.
    RefreshCells();
}

void TScaleForm::closeEvent(QCloseEvent* event)
{
    if (!FormCloseQuery()) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

} // namespace qvt
