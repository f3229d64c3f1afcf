/*
 * Implements the scanner window: seven tabs built around one TScannerTable (table_) that holds the
 * calibration file's cell texts, with the grids, charts, channel factors and the scan thread's
 * linearisation kept in step with it. Data comes from the scanner settings file into table_
 * (LoadRangeTables) and is shown by FillGrids. It is edited in a grid or by dragging a chart
 * point, then goes back through SaveRangeTables, which sorts, refuses invalid cells and writes.
 * RangeFollowsTable then turns the table into X/Y factors and coefficients for the current range.
 * The Z, frequency-response and PowerOff pages derive Z factors from the gains, load scan filters
 * and run an external fit, and poll a high-voltage supply over a serial port. One QTimer drives
 * the supply poll, the end of a measurement script and the fit, and ticks faster while the window
 * is shown.
 */
#include "calib/ScannerForm.h"

#include "core/IniFile.h"
#include "core/NumberText.h"
#include "core/SharedState.h"
#include "device/ChannelTable.h"
#include "device/InOutForm.h"
#include "platform/CheckedWrite.h"
#include "platform/FileDialogs.h"
#include "platform/MessageBoxes.h"
#include "platform/SerialPort.h"
#include "scan/DeviceWorkers.h"
#include "scan/GoXYThread.h"
#include "scan/ScanGeometry.h"
#include "widgets/NumericEdit.h"
#include "widgets/SimpleChart.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qvt {

// The one window reachable from elsewhere; the constructor sets it and the destructor clears it
// only while it still points to that instance.
TScannerForm* ScannerForm = nullptr;

namespace {

const char* const WinSection = "ScannerWin";
// Digit count used with maxRangeVolt_ to turn a digit count into volts in AxisValue and
// SensitivityValue.
constexpr double DigitsFullScale = 2.14e9;
// Timer periods: 100 ms while the window is visible, 1000 ms while hidden but a supply, script or
// fit still needs watching.
constexpr int ShownTickMs = 100;
constexpr int HiddenTickMs = 1000;
// A supply line closed because it took nothing is tried again after this long.
constexpr int64_t PowerLineRetryMs = 10000;
// Upper limit for a dragged sensitivity and for the top of the range chart's Y axis.
constexpr double DragMax = SensitivityMax;
// Kept as one constant because SaveRangeTables compares the status text against it to clear a
// stale refusal.
const char* const NotSavedText = "Not saved: a cell holds no valid number.";
// The Z gains (nm per volt, and the fast Z amplifier's): far beyond any piezo.
constexpr double ZGainMax = 1.0e6;
// The check button's text doubles as its state: PleaseWaitCaption while a script runs, this
// caption otherwise.
const char* const CheckResponseCaption = "Check Frequency Response";
const char* const PleaseWaitCaption = "Please Wait!";

// The window's own clock for the supply link's resend.
int64_t NowMs()
{
    // Static, so every call measures from the first call; only the differences matter to the
    // supply link's timing.
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

void Paint(QWidget* w, const QString& color)
{
    // An empty colour removes the style sheet; Recalculate later looks for "red" in a label's
    // style sheet, so this painting also serves as a failure flag.
    w->setStyleSheet(color.isEmpty() ? QString() : QString("background-color: %1;").arg(color));
}

// Table column of grid column `c` of a coefficient grid.
int CoefficientColumn(bool xAxis, int c)
{
    // Grid columns 1..4 map onto ColX2F..ColX3B or ColY2F..ColY3B in the same order as the grid
    // headers; for example X grid column 1 gives ColX2F, and Y grid column 2 gives ColY2B.
    return (xAxis ? ColX2F : ColY2F) + c - 1;
}

} // namespace

// Builds the widgets before the timer; the timer is only started by FormCreate, showEvent,
// hideEvent or a script run.
TScannerForm::TScannerForm(TDeviceWorkers* workers, QWidget* parent) : QMainWindow(parent), workers_(workers)
{
    setObjectName("ScannerForm");
    setWindowTitle("Scanner");
    // Set before BuildUi so code reached through the global during construction already finds this
    // window.
    ScannerForm = this;
    BuildUi();
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &TScannerForm::TimerTick);
    // Without workers there is no scan thread; the window then keeps the linearisation in lin_
    // alone.
    if (workers_)
        connect(&workers_->GoXYThread(), &TGoXYThread::linearisationHoldsChanged, this, &TScannerForm::ShowLinStatus);
}

TScannerForm::~TScannerForm()
{
    if (ScannerForm == this)
        ScannerForm = nullptr;
}

bool TScannerForm::Type29() const
{
    // False whenever the device window does not exist yet, which hides the Type29-only parts.
    return InOutForm != nullptr && InOutForm->Caps.Type29();
}

// ---- building ---------------------------------------------------------------------------

void TScannerForm::BuildUi()
{
    // The tab order fixes the index stored as "TapNr" and restored in FormCreate.
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName("PageControl1");
    tabs_->addTab(BuildRangePage(), "Scan Range");
    tabs_->addTab(BuildLinPage(true), "Linearisation X");
    tabs_->addTab(BuildLinPage(false), "Linearisation Y");
    tabs_->addTab(BuildHardLinPage(), "HardLin");
    tabs_->addTab(BuildZPage(), "Z");
    // Kept so FormCreate can hide this tab on hardware without Type29.
    freqPage_ = BuildFreqPage();
    tabs_->addTab(freqPage_, "Frequency Response");
    tabs_->addTab(BuildPowerPage(), "PowerOff");
    setCentralWidget(tabs_);
    // Shared by save refusals, lin status and supply messages; whichever writes last is shown.
    statusLabel_ = new QLabel(this);
    statusBar()->addWidget(statusLabel_, 1);
    BuildMenus();
    resize(760, 560);
}

void TScannerForm::BuildMenus()
{
    QMenu* file = menuBar()->addMenu("&File");
    file->addAction("&New", this, &TScannerForm::FileNew);
    // The start folder comes from [Scanner] Path, falling back to the folder of the scanner file
    // in use.
    file->addAction("&Open", this, [this] {
        const QString dir =
            MainIni ? MainIni->ReadString("Scanner", "Path", QFileInfo(scannerIni_->FileName()).path()) : QString();
        const QString path = GetOpenFileName(this, "Open", dir, "Softlin-File (*.ini)");
        if (!path.isEmpty())
            OpenFile(path);
    });
    // Goes through SaveRangeTables, so the table is sorted and refused on invalid cells before
    // anything is written.
    file->addAction("&Save", this, [this] {
        if (ShowMessage(MsgKind::Confirmation, "Do you want to override existing file?", MsgButtons::YesNo) ==
            MsgResult::Yes)
            SaveRangeTables();
    });
    // Save As writes a copy of the whole scanner file under the new name; see SaveAs.
    file->addAction("Save &As", this, [this] {
        QString path = GetSaveFileName(this, "Save As", QString(), "SoftLin-File (*.ini)");
        if (path.isEmpty())
            return;
        // A settings file is found by its extension.
        if (QFileInfo(path).suffix().isEmpty())
            path += ".ini";
        if (!SaveAs(path))
            ShowMessage(MsgKind::Warning, "File not saved!");
    });
    QMenu* ranges = menuBar()->addMenu("&Ranges");
    ranges->addAction("&Add", this, &TScannerForm::AddRange);
    ranges->addAction("&Delete", this, [this] { DeleteRange(grid1_->currentRow()); });
    // Sorting is done by a save: SaveRangeTables sorts, refills the grids and writes.
    ranges->addAction("&Sort", this, &TScannerForm::SaveRangeTables);
}

QWidget* TScannerForm::BuildRangePage()
{
    auto* page = new QWidget;
    auto* layout = new QHBoxLayout(page);
    // Range, X and Y columns; one grid row per table row, 0-based.
    grid1_ = new QTableWidget(ScannerRowCount, 3, page);
    grid1_->setObjectName("StringGrid1");
    layout->addWidget(grid1_, 1);
    rangeChart_ = new TSimpleChart(page);
    rangeChart_->setObjectName("SensitivityChart");
    // The first series is added while SeriesList is still empty, so X is red and Y blue;
    // RedrawCharts relies on index 0 being X and 1 being Y.
    for (const char* title : {"X", "Y"}) {
        auto* s = NewSeries();
        s->Title.Text = title;
        s->Color = rangeChart_->SeriesList.isEmpty() ? Qt::red : Qt::blue;
        s->Style = ssLine;
        rangeChart_->AddSeries(s);
    }
    // Mouse events on the chart reach eventFilter, which implements drag editing of sensitivities.
    rangeChart_->installEventFilter(this);
    auto* right = new QVBoxLayout;
    right->addWidget(rangeChart_, 1);
    auto* axes = new QHBoxLayout;
    xAxisChoice_ = new QComboBox(page);
    xAxisChoice_->setObjectName("XAxisChoice");
    xAxisChoice_->addItems({"Range", "Volt"});
    yAxisChoice_ = new QComboBox(page);
    yAxisChoice_->setObjectName("YAxisChoice");
    yAxisChoice_->addItems({"/V", "/digit"});
    axes->addWidget(new QLabel("X-Axis", page));
    axes->addWidget(xAxisChoice_);
    axes->addWidget(new QLabel("Y-Axis", page));
    axes->addWidget(yAxisChoice_);
    axes->addStretch();
    right->addLayout(axes);
    layout->addLayout(right, 1);
    // The stored index is read back and clamped to 0..1 in FormCreate; index 1 means Volt or
    // /digit respectively.
    for (QComboBox* box : {xAxisChoice_, yAxisChoice_})
        connect(box, &QComboBox::activated, this, [this, box](int index) {
            if (MainIni)
                MainIni->WriteInteger(WinSection, box == xAxisChoice_ ? "XAxis" : "YAxis", index);
            RedrawCharts();
        });
    // cellChanged also fires for programmatic item changes; GridEdited ignores those while
    // fillingGrids_ is set.
    connect(grid1_, &QTableWidget::cellChanged, this, [this](int r, int c) { GridEdited(grid1_, r, c); });
    return page;
}

QWidget* TScannerForm::BuildLinPage(bool xAxis)
{
    auto* page = new QWidget;
    auto* layout = new QHBoxLayout(page);
    // Column 0 repeats the range, columns 1..4 hold the second and third order coefficients,
    // forward and backward.
    auto* grid = new QTableWidget(ScannerRowCount, 5, page);
    grid->setObjectName(xAxis ? "StringGrid2" : "StringGrid3");
    const QString a = xAxis ? "X" : "Y";
    grid->setHorizontalHeaderLabels({"Range", a + "2Fwd", a + "2Bwd", a + "3Fwd", a + "3Bwd"});
    layout->addWidget(grid, 1);
    auto* chart = new TSimpleChart(page);
    const std::array<QColor, 4> colors = {Qt::red, Qt::darkRed, Qt::blue, Qt::darkBlue};
    // Series i comes from header column i + 1, so the series order is 2Fwd, 2Bwd, 3Fwd, 3Bwd, the
    // order RedrawCharts feeds them.
    for (int c = 1; c <= 4; ++c) {
        auto* s = NewSeries();
        s->Title.Text = grid->horizontalHeaderItem(c)->text();
        s->Color = colors[static_cast<size_t>(c - 1)];
        chart->AddSeries(s);
    }
    chart->XAxis.Text = "Range";
    chart->YAxis.Text = a + " coefficients";
    layout->addWidget(chart, 1);
    (xAxis ? grid2_ : grid3_) = grid;
    (xAxis ? linChartX_ : linChartY_) = chart;
    connect(grid, &QTableWidget::cellChanged, this, [this, grid](int r, int c) { GridEdited(grid, r, c); });
    return page;
}

QWidget* TScannerForm::BuildHardLinPage()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    useHardLin_ = new QCheckBox("use HardLin", page);
    offlineCorrection_ = new QCheckBox("Offline Correction", page);
    kiEdit_ = new TNumericEdit("KiEdit", page);
    // The text is stored as typed; the scan thread receives the value only while HardLin is
    // checked, otherwise it gets it when SetHardLin runs.
    kiEdit_->OnValue = [this](double v) {
        if (MainIni)
            MainIni->WriteString("HardLin", "KiPoly", kiEdit_->text());
        if (useHardLin_->isChecked() && workers_)
            workers_->GoXYThread().KiPoly = v;
        return true;
    };
    auto* row = new QHBoxLayout;
    row->addWidget(useHardLin_);
    row->addWidget(offlineCorrection_);
    row->addWidget(new QLabel("Ki", page));
    row->addWidget(kiEdit_);
    row->addStretch();
    layout->addLayout(row);

    // Tags 1..8: LinXFwd2, LinYFwd2, LinXFwd3, LinYFwd3, LinXBwd2, LinYBwd2,
    // LinXBwd3, LinYBwd3; an edit writes its coefficient to the scan thread.
    auto* coefficients = new QGridLayout;
    // Tag t gives i = t - 1: even i is X, i below 4 is forward, i % 4 below 2 is second order; tag
    // 4 (i = 3) gives LinYFwd3, tag 6 (i = 5) gives LinYBwd2.
    for (int tag = 1; tag <= 8; ++tag) {
        const int i = tag - 1;
        const bool x = i % 2 == 0;
        const QString name = QString("Lin%1%2%3").arg(x ? "X" : "Y", i < 4 ? "Fwd" : "Bwd").arg(i % 4 < 2 ? 2 : 3);
        auto* e = new TNumericEdit(name + "Edit", page);
        e->setProperty("Tag", tag);
        e->Rules.Min = -1.0;
        e->Rules.Max = 1.0;
        // Starts from the coefficients in force and changes only field i, so the other seven keep
        // their values; the field order is the tag order above.
        e->OnValue = [this, e, i](double v) {
            TLinCoefficients k = CurrentLinearisation();
            std::array<double*, 8> fields = {&k.X2F, &k.Y2F, &k.X3F, &k.Y3F, &k.X2B, &k.Y2B, &k.X3B, &k.Y3B};
            *fields[static_cast<size_t>(i)] = v;
            ApplyLinearisation(k);
            ShowLinStatus();
            // The refresh spares the edit the operator is in; the value it keeps (limited to -1..1) is shown all the
            // same.
            e->setText(QString::number(v, 'g', QLocale::FloatingPointShortest));
            return true;
        };
        // Grid row i / 2 runs 0..3, with X edits in columns 0-1 and Y edits in columns 2-3.
        linEdits_[i] = e;
        // X beside Y, one row per order and direction.
        coefficients->addWidget(new QLabel(name, page), i / 2, x ? 0 : 2);
        coefficients->addWidget(e, i / 2, x ? 1 : 3);
    }
    layout->addLayout(coefficients);
    // Three labels for statusLines_ 0..2 (factors, X coefficients, Y coefficients), filled by
    // ShowLinStatus.
    for (QLabel*& l : linLabels_) {
        l = new QLabel(page);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(l);
    }
    // Only the two coefficient lines are named; LinLabels returns the same texts.
    linLabels_[1]->setObjectName("BXLabel");
    linLabels_[2]->setObjectName("CXLabel");
    auto* copy = new QHBoxLayout;
    for (bool x : {true, false}) {
        auto* b = new QPushButton(x ? "Copy X" : "Copy Y", page);
        b->setObjectName(x ? "CopyXButton" : "CopyYButton");
        // memo_ is created further down, but the lambda runs only on a click, after
        // BuildHardLinPage has finished.
        connect(b, &QPushButton::clicked, this, [this, x] {
            const QString line = CoefficientLine(x);
            memo_->appendPlainText(line);
            QApplication::clipboard()->setText(line);
        });
        copy->addWidget(b);
    }
    // Teaching writes the thread's coefficients into the row of the current range.
    teachButton_ = new QWidget(page);
    teachButton_->setObjectName("TeachButton");
    auto* teach = new QHBoxLayout(teachButton_);
    teach->setContentsMargins(0, 0, 0, 0);
    for (bool x : {true, false}) {
        auto* b = new QPushButton(x ? "Teach X" : "Teach Y", teachButton_);
        b->setObjectName(x ? "TeachXButton" : "TeachYButton");
        connect(b, &QPushButton::clicked, this, [this, x] { Teach(x); });
        teach->addWidget(b);
    }
    teachButton_->hide();
    copy->addWidget(teachButton_);
    copy->addStretch();
    layout->addLayout(copy);
    memo_ = new QPlainTextEdit(page);
    memo_->setObjectName("Memo1");
    layout->addWidget(memo_, 1);
    connect(useHardLin_, &QCheckBox::clicked, this, &TScannerForm::SetHardLin);
    // FitPoly is stored as the opposite of the box; SetHardLin reads it back the same way. Offline
    // correction enables typing coefficients, disables Ki and forces KiPoly to 0.
    connect(offlineCorrection_, &QCheckBox::clicked, this, [this](bool checked) {
        if (MainIni)
            MainIni->WriteBool("HardLin", "FitPoly", !checked);
        kiEdit_->setEnabled(!checked);
        for (TNumericEdit* e : linEdits_)
            e->setEnabled(checked);
        if (checked) {
            kiEdit_->setText("0");
            if (workers_)
                workers_->GoXYThread().KiPoly = 0.0;
        } else if (MainIni) {
            // Leaving offline mode brings back the Ki value stored in [HardLin] KiPoly.
            kiEdit_->Apply(MainIni->ReadString("HardLin", "KiPoly", "0"));
        }
    });
    return page;
}

// Nine tab-separated numbers: the fit's four values for the axis, a 1 for the linear term, then
// second and third order forward, second and third order backward.
QString TScannerForm::CoefficientLine(bool xAxis) const
{
    const TLinCoefficients k = CurrentLinearisation();
    // Without a scan thread the four fit values are those of a default TFitResults.
    const TFitResults fit = workers_ ? workers_->GoXYThread().FitResults() : TFitResults{};
    const std::array<float, 4>& abcd = xAxis ? fit.X : fit.Y;
    // The line map is v + Lin^2 v^2 + Lin^3 v^3: its linear term is 1.
    const std::array<double, 9> values = {abcd[0],
                                          abcd[1],
                                          abcd[2],
                                          abcd[3],
                                          1.0,
                                          xAxis ? k.X2F : k.Y2F,
                                          xAxis ? k.X3F : k.Y3F,
                                          xAxis ? k.X2B : k.Y2B,
                                          xAxis ? k.X3B : k.Y3B};
    QStringList parts;
    for (double v : values)
        parts << FloatToText(v);
    return parts.join('\t');
}

// Shown with 5 significant digits, the precision the table loads coefficients with.
void TScannerForm::ShowHardLinEdits()
{
    const TLinCoefficients k = CurrentLinearisation();
    const std::array<double, 8> values = {k.X2F, k.Y2F, k.X3F, k.Y3F, k.X2B, k.Y2B, k.X3B, k.Y3B};
    for (size_t i = 0; i < 8; ++i)
        // The operator's typing is not overwritten under his hands.
        if (!linEdits_[i]->hasFocus())
            linEdits_[i]->setText(QString::number(values[i], 'g', 5));
}

void TScannerForm::ShowHardLinCoeff()
{
    // Nothing to show when HardLin is off or the coefficients are typed offline.
    if (!hardLinActive_ || offlineCorrection_->isChecked())
        return;
    ShowLinStatus();
}

void TScannerForm::ShowTeachButton(bool visible)
{
    teachButton_->setVisible(visible);
}

int TScannerForm::ZSensorSlot() const
{
    // -1 when HardLin is off or no z sensor is configured ([HardLin] InZ of 0).
    return hardLinActive_ && hardLinInZ_ != 0 ? SlotOfChannelIndex(hardLinInZ_) : -1;
}

QWidget* TScannerForm::BuildZPage()
{
    auto* page = new QWidget;
    auto* layout = new QGridLayout(page);
    zLabel_ = new QLabel(page);
    layout->addWidget(zLabel_, 0, 0, 1, 2);
    // Makes one gain edit: values below 0 are limited by Rules.Min, values above ZGainMax are
    // refused by returning false, and an accepted value is stored and applied to the Z channel
    // factors at once.
    auto gainEdit = [this, page, layout](const char* name, const QString& caption, int row, auto store) {
        auto* e = new TNumericEdit(name, page);
        e->Rules.Min = 0.0;
        e->OnValue = [this, e, store](double v) {
            if (v > ZGainMax)
                return false;
            store(v);
            ApplyZScale();
            e->setText(FloatToText(v)); // a negative gain is kept as 0
            return true;
        };
        auto* label = new QLabel(caption, page);
        e->setMaximumWidth(140);
        layout->addWidget(label, row, 0);
        layout->addWidget(e, row, 1);
        // The fast Z rows come and go with their edit.
        fastZLabels_.push_back(label);
        return e;
    };
    zGainEdit_ = gainEdit("ZGainEdit", "ZGain", 1, [this](double v) {
        if (scannerIni_)
            scannerIni_->WriteFloat("Gains", "ZGain", v);
    });
    zFastGainEdit_ = gainEdit("ZFastGainEdit", "ZFastGain", 2, [this](double v) {
        if (scannerIni_)
            scannerIni_->WriteFloat("Gains", "ZFastGain", v);
    });
    gainzFastEdit_ = gainEdit("GainzFastEdit", "GainzFast", 3, [](double v) {
        if (MainIni)
            MainIni->WriteFloat("TestMic", "GainzFast", v);
    });
    // A Z gain that leaves no Z factor (0, or too small for one) would make every
    // Z conversion a division by zero: refused, the gain in force kept.
    const auto storeZGain = zGainEdit_->OnValue;
    // The check runs before the stored handler and && short-circuits, so a refused gain is neither
    // written nor applied.
    zGainEdit_->OnValue = [this, storeZGain](double v) { return ZFactorUsable(ZScale(v).ZFactor) && storeZGain(v); };
    dualZ_ = new QCheckBox("enable Dual Z", page);
    layout->addWidget(dualZ_, 4, 0, 1, 2);
    layout->setRowStretch(5, 1);
    layout->setColumnStretch(2, 1);
    // The checkbox is the inverse of monoFastz_: checked means a separate fast Z path.
    connect(dualZ_, &QCheckBox::clicked, this, [this](bool checked) {
        monoFastz_ = !checked;
        if (scannerIni_)
            scannerIni_->WriteBool("Hardware", "MonoFastz", monoFastz_);
        ShowZGains();
        // The high-speed module takes the mode with the next request (the
        // device window asks MonoFastz for the bit).
        OsziRequest.HighSpeedControl |= HscApplyRequest;
        if (InOutForm)
            InOutForm->OsziTimerTimer();
    });
    return page;
}

QWidget* TScannerForm::BuildFreqPage()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    // Axis 0 is X and axis 1 is Y throughout this page and in the "XPath"/"YPath" keys.
    for (int axis = 0; axis < 2; ++axis) {
        auto* row = new QHBoxLayout;
        responseLabel_[axis] = new QLabel(page);
        responseLabel_[axis]->setObjectName(axis == 0 ? "XFileLabel" : "YFileLabel");
        auto* choose = new QPushButton("...", page);
        auto* check = new QPushButton(CheckResponseCaption, page);
        check->setObjectName(axis == 0 ? "CheckXButton" : "CheckYButton");
        checkButton_[axis] = check;
        connect(check, &QPushButton::clicked, this, [this, axis] { CheckFrequencyResponse(axis); });
        recalcButton_[axis] = new QPushButton("Recalculate", page);
        // Which curves of the axis the chart shows; the file is read again with the choice.
        const char* suffix = axis == 0 ? "X" : "Y";
        showAmplitude_[axis] = new QCheckBox("Amplitude", page);
        showAmplitude_[axis]->setObjectName(QString("Amplitude%1Check").arg(suffix));
        showMinMax_[axis] = new QCheckBox("MinMax", page);
        showMinMax_[axis]->setObjectName(QString("MinMax%1Check").arg(suffix));
        for (QCheckBox* box : {showAmplitude_[axis], showMinMax_[axis]}) {
            // Keys Show{X,Y} and ShowMinMax{X,Y}; FormCreate reads the same keys, defaulting to
            // amplitude shown for X only.
            const QString key = QString(box == showAmplitude_[axis] ? "Show%1" : "ShowMinMax%1").arg(suffix);
            connect(box, &QCheckBox::clicked, this, [this, axis, key](bool on) {
                if (MainIni)
                    MainIni->WriteBool(WinSection, key, on);
                ReadFreqResponse(axis, false);
            });
        }
        row->addWidget(new QLabel(axis == 0 ? "X:" : "Y:", page));
        row->addWidget(responseLabel_[axis], 1);
        row->addWidget(showAmplitude_[axis]);
        row->addWidget(showMinMax_[axis]);
        row->addWidget(choose);
        row->addWidget(check);
        row->addWidget(recalcButton_[axis]);
        layout->addLayout(row);
        connect(recalcButton_[axis], &QPushButton::clicked, this, [this, axis] { Recalculate(axis); });
        // The chosen file's filter coefficients are taken over for its axis; the other axis is
        // then read again without taking over, so its label and curves are judged afresh.
        connect(choose, &QPushButton::clicked, this, [this, axis] {
            const QString path = GetOpenFileName(this, "Open", filterFolder_, "Text File (*.txt)");
            if (path.isEmpty() || !scannerIni_)
                return;
            scannerIni_->WriteString("FreqResp", axis == 0 ? "XPath" : "YPath", "\"" + path + "\"");
            ReadFreqResponse(axis, true);
            ReadFreqResponse(1 - axis, false);
        });
    }
    freqChart_ = new TSimpleChart(page);
    freqChart_->setObjectName("FreqChart");
    freqChart_->XAxis.LinLog = atLog;
    // Series 0..1 are the amplitude of X and Y and 2..3 the MinMax curves; ReadFreqResponse
    // indexes them as axis and 2 + axis.
    for (const char* title : {"Amplitude X", "Amplitude Y", "MinMax X", "MinMax Y"}) {
        auto* s = NewSeries();
        s->Title.Text = title;
        s->Color = QString(title).endsWith('X') ? Qt::red : Qt::blue;
        freqChart_->AddSeries(s);
    }
    layout->addWidget(freqChart_, 1);

    auto* group = new QGroupBox(page);
    auto* g = new QGridLayout(group);
    filterGroup_ = new QLabel(group);
    filterGroup_->setObjectName("FilterGroup");
    g->addWidget(filterGroup_, 0, 0, 1, 6);
    // Four filters, two per axis, as index k = 0..3; k / 2 is the axis, and "FreqRepDirection"
    // stores k + 1.
    const std::array<const char*, 4> names = {"X", "X2", "Y", "Y2"};
    for (int k = 0; k < 4; ++k) {
        filterChoice_[k] = new QRadioButton(names[static_cast<size_t>(k)], group);
        g->addWidget(filterChoice_[k], 1, k);
        connect(filterChoice_[k], &QRadioButton::clicked, this, [this, k] {
            if (MainIni)
                MainIni->WriteInteger(WinSection, "FreqRepDirection", k + 1);
            ShowFilterFormula();
        });
    }
    auto* load = new QPushButton("Load", group);
    auto* off = new QPushButton("Off", group);
    g->addWidget(load, 1, 4);
    g->addWidget(off, 1, 5);
    formulaNum_ = new QLabel(group);
    formulaDen_ = new QLabel(group);
    g->addWidget(new QLabel("hz =", group), 2, 0, 2, 1);
    g->addWidget(formulaNum_, 2, 1, 1, 5, Qt::AlignCenter);
    g->addWidget(formulaDen_, 3, 1, 1, 5, Qt::AlignCenter);
    formulaNum_->setStyleSheet("border-bottom: 1px solid black;");
    layout->addWidget(group);
    // Index of the checked filter choice, 0 when none is checked.
    auto chosen = [this] {
        for (int k = 0; k < 4; ++k)
            if (filterChoice_[k]->isChecked())
                return k;
        return 0;
    };
    // Resets only the chosen filter, writes the whole axis it belongs to, then reloads from the
    // file and applies.
    connect(off, &QPushButton::clicked, this, [this, chosen] {
        const int k = chosen();
        ResetFilter(filters_, k);
        if (scannerIni_)
            SaveFilterAxis(*scannerIni_, filters_, k / 2);
        LoadFilterCoeffs();
    });
    // A file that does not open or does not parse into five coefficients changes nothing in the
    // scanner file.
    connect(load, &QPushButton::clicked, this, [this, chosen] {
        const QString dir = MainIni ? MainIni->ReadString("SmartFeedback", "LoadNotchCoeffPath", ".") : ".";
        const QString path = GetOpenFileName(this, "Open", dir, "filter coeff. (*.txt);;all files (*.*)");
        if (path.isEmpty() || !scannerIni_)
            return;
        if (MainIni)
            MainIni->WriteString("SmartFeedback", "LoadNotchCoeffPath", QFileInfo(path).path());
        QFile f(path);
        const auto values =
            f.open(QIODevice::ReadOnly) ? ParseFilterFile(QString::fromUtf8(f.readAll())) : std::nullopt;
        if (!values) {
            ShowMessage(MsgKind::Error, "\"" + path + "\" holds no five filter coefficients.");
            return;
        }
        const std::array<const char*, 5> keys = {"a0", "a1", "a2", "b0", "b1"};
        // The five values go into the chosen filter's section; LoadFilterCoeffs then reads them
        // back and sends them to the module.
        for (size_t i = 0; i < 5; ++i)
            scannerIni_->WriteFloat(FilterSection(chosen()), keys[i], (*values)[i]);
        LoadFilterCoeffs();
    });

    // The row is shown by FormCreate only while no fit program is set.
    sciLabRow_ = new QWidget(page);
    auto* row = new QHBoxLayout(sciLabRow_);
    row->setContentsMargins(0, 0, 0, 0);
    sciLabEdit_ = new QLineEdit(sciLabRow_);
    sciLabEdit_->setObjectName("SciLabEdit");
    sciLabEdit_->setPlaceholderText("numerics program");
    auto* browse = new QPushButton("...", sciLabRow_);
    browse->setObjectName("SciLabButton");
    row->addWidget(new QLabel("Fit program:", sciLabRow_));
    row->addWidget(sciLabEdit_, 1);
    row->addWidget(browse);
    layout->addWidget(sciLabRow_);
    connect(browse, &QPushButton::clicked, this, [this] {
        // The fit program is WScilex.exe where it comes from; a Linux installation names it otherwise.
        const QString path = GetOpenFileName(this, "Open", QString(), "WScilex.exe (WScilex.exe);;all files (*)");
        if (path.isEmpty())
            return;
        sciLabEdit_->setText(path);
        Paint(sciLabEdit_, QString());
        if (MainIni)
            MainIni->WriteString("Tools", "SciLab", "\"" + path + "\"");
    });
    // A typed path that is not executable is painted red and not stored; a valid one clears the
    // red and is stored quoted.
    connect(sciLabEdit_, &QLineEdit::returnPressed, this, [this] {
        const QString path = sciLabEdit_->text().trimmed();
        if (!QFileInfo(path).isExecutable()) {
            Paint(sciLabEdit_, "red");
            return;
        }
        Paint(sciLabEdit_, QString());
        if (MainIni)
            MainIni->WriteString("Tools", "SciLab", "\"" + path + "\"");
    });
    return page;
}

QWidget* TScannerForm::BuildPowerPage()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* row = new QHBoxLayout;
    // One label per voltage block; ShowPowerStatus fills indices 0 and 1.
    for (QLabel*& v : voltage_) {
        v = new QLabel(page);
        v->setMinimumWidth(120);
        row->addWidget(v);
    }
    layout->addLayout(row);
    powerMessage_ = new QLabel(page);
    layout->addWidget(powerMessage_);
    powerActive_ = new QRadioButton("Active", page);
    powerOff_ = new QRadioButton("Off", page);
    layout->addWidget(powerActive_);
    layout->addWidget(powerOff_);
    layout->addStretch();
    // A choice of the operator opens a line closed after a stall at once.
    const auto command = [this](void (TPowerSupplyLink::*send)()) {
        powerRetryAtMs_ = 0;
        if (!PowerPortOpen() && powerFkt_ == 1)
            PollPowerSupply();
        if (powerLink_ && PowerPortOpen()) {
            (powerLink_.get()->*send)();
            DropLostPowerLine();
        }
    };
    connect(powerActive_, &QRadioButton::clicked, this, [command] { command(&TPowerSupplyLink::Activate); });
    connect(powerOff_, &QRadioButton::clicked, this, [command] { command(&TPowerSupplyLink::SwitchOff); });
    return page;
}

// ---- life ---------------------------------------------------------------------------------

void TScannerForm::FormCreate()
{
    // The range in force is taken before the scanner file is loaded, so RangeFollowsTable can
    // apply the table to it.
    range_ = ScanParams.Range.load();
    if (MainIni) {
        move(MainIni->ReadFormPosLeft(WinSection, 10), MainIni->ReadInteger(WinSection, "FormPosTop", 10));
        tabs_->setCurrentIndex(MainIni->ReadInteger(WinSection, "TapNr", 0));
        maxRangeVolt_ = MainIni->ReadFloat(WinSection, "MaxRange", 10.0);
        powerFkt_ = MainIni->ReadInteger(WinSection, "PowerFkt", -1);
        filterRevision_ = MainIni->ReadInteger(WinSection, "FilterRevision", 1);
        const int choice = MainIni->ReadInteger(WinSection, "FreqRepDirection", 1);
        // A stored value outside 1..4 falls back to the first filter choice.
        filterChoice_[choice >= 1 && choice <= 4 ? choice - 1 : 0]->setChecked(true);
        sciLabEdit_->setText(MainIni->ReadString("Tools", "SciLab", ""));
        // Once a fit program is configured the page has no need to ask for one.
        sciLabRow_->setVisible(sciLabEdit_->text().isEmpty());
        for (int axis = 0; axis < 2; ++axis) {
            const char* suffix = axis == 0 ? "X" : "Y";
            showAmplitude_[axis]->setChecked(MainIni->ReadBool(WinSection, QString("Show") + suffix, axis == 0));
            showMinMax_[axis]->setChecked(MainIni->ReadBool(WinSection, QString("ShowMinMax") + suffix, false));
        }
        // Indices are clamped because only 0 and 1 exist; the Y default of 1 (/digit) is the
        // setting under which the range chart can be dragged.
        xAxisChoice_->setCurrentIndex(std::clamp(MainIni->ReadInteger(WinSection, "XAxis", 0), 0, 1));
        yAxisChoice_->setCurrentIndex(std::clamp(MainIni->ReadInteger(WinSection, "YAxis", 1), 0, 1));
    } else {
        yAxisChoice_->setCurrentIndex(1);
    }
    // Frequency-response files and fit results are looked for in the Filter folder of the
    // application directory.
    if (filterFolder_.isEmpty())
        filterFolder_ = AppDir + "Filter/";
    tabs_->setTabVisible(tabs_->indexOf(freqPage_), Type29());
    // LoadScannerFile creates scannerIni_ first; LoadRangeTables then needs it and sets
    // monoFastz_, which the Dual Z box below reads.
    LoadScannerFile();
    LoadRangeTables();
    dualZ_->setEnabled(Type29());
    dualZ_->setChecked(Type29() && !monoFastz_);
    ShowZGains();
    // The supply is watched only for PowerFkt 1; the timer then runs at the slow rate even before
    // the window is shown.
    if (powerFkt_ == 1) {
        powerActive_->setChecked(true);
        PollPowerSupply();
        if (powerLink_)
            powerLink_->PreselectActive();
        timer_->start(HiddenTickMs);
    }
}

void TScannerForm::FormDestroy()
{
    // Stopped first so no tick reaches the supply or the scanner file while they are released.
    timer_->stop();
    if (MainIni) {
        MainIni->WriteInteger(WinSection, "FormPosLeft", x());
        MainIni->WriteInteger(WinSection, "FormPosTop", y());
        MainIni->WriteInteger(WinSection, "TapNr", tabs_->currentIndex());
    }
    // The link was built on a reference to the port, so it is released before the port.
    powerLink_.reset();
    powerPort_.reset();
    scannerIni_.reset();
}

void TScannerForm::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // The fast tick replaces any slow one set while hidden.
    timer_->start(ShownTickMs);
    RedrawCharts();
    ShowLinStatus();
}

void TScannerForm::hideEvent(QHideEvent* event)
{
    QMainWindow::hideEvent(event);
    // Hidden, the timer runs only for the supply link and a measurement or fit under way.
    if (powerFkt_ == 1 || waitingForScript_ || fit_.Waiting())
        timer_->start(HiddenTickMs);
    else
        timer_->stop();
}

void TScannerForm::TimerTick()
{
    // Tick order: supply poll, end of a script run, then fit results.
    if (powerFkt_ == 1)
        PollPowerSupply();
    ScriptTick();
    FitTick();
}

void TScannerForm::CheckFrequencyResponse(int axis)
{
    // No script host has been set up: the button does nothing.
    if (!Script.Run)
        return;
    if (Script.FastModeOn && !Script.FastModeOn()) {
        ShowMessage(MsgKind::Information, "Please switch Fast-Mode on.");
        return;
    }
    QPushButton* button = checkButton_[axis];
    // A second click while the run is under way stops the script.
    if (button->text() == PleaseWaitCaption) {
        if (Script.Stop)
            Script.Stop();
        return;
    }
    const QString folder = AppDir + "scripts/";
    const QString name = axis == 0 ? "FindResonanceX.scr" : "FindResonanceY.scr";
    if (!QFileInfo(folder + name).isFile()) {
        button->setText("Script not found!");
        return;
    }
    // Set before the run so ResponseWanted gives the right axis while the script writes its file.
    fitAxisIsX_ = axis == 0;
    // A script that failed to start or is not reported as running leaves nothing to wait for.
    if (!Script.Run(folder, name) || !(Script.Running && Script.Running()))
        return;
    waitingForScript_ = true;
    // Cleared so ScriptTick can tell whether the run wrote a file through ResponseWritten.
    newResponseFile_.clear();
    button->setText(PleaseWaitCaption);
    // Hidden, the window still looks once a second for the end of the run.
    if (!timer_->isActive())
        timer_->start(HiddenTickMs);
}

bool TScannerForm::ResponseWanted(TQVTIniFile*& scannerIni, bool& axisX) const
{
    if (!waitingForScript_ || !scannerIni_)
        return false;
    scannerIni = scannerIni_.get();
    axisX = fitAxisIsX_;
    return true;
}

void TScannerForm::ResponseWritten(const QString& fileName)
{
    newResponseFile_ = fileName;
}

void TScannerForm::ScriptTick()
{
    // Acts once, on the first tick after the script stopped running.
    if (!waitingForScript_ || (Script.Running && Script.Running()))
        return;
    waitingForScript_ = false;
    const int axis = fitAxisIsX_ ? 0 : 1;
    checkButton_[axis]->setText(CheckResponseCaption);
    // Shows the new file name, or an empty label when the run wrote no file.
    responseLabel_[axis]->setText(newResponseFile_);
    // A run that was stopped or failed left no file: the old one stays.
    if (!newResponseFile_.isEmpty() && scannerIni_)
        scannerIni_->WriteString("FreqResp", axis == 0 ? "XPath" : "YPath",
                                 "\"" + filterFolder_ + newResponseFile_ + "\"");
    ReadFreqResponse(axis, false);
    // The timer stops here only while the window is hidden and no supply is watched.
    if (!isVisible() && powerFkt_ != 1)
        timer_->stop();
}

// ---- the scanner file -----------------------------------------------------------------------

void TScannerForm::LoadScannerFile()
{
    // [Scanner] Name may be a full path or a bare name looked up in the application directory.
    const QString name = MainIni ? MainIni->ReadString("Scanner", "Name", "SoftLin") : "SoftLin";
    bool create = false;
    // A pipe or a device there is no missing file to make: reading it tells what it is.
    const QString path = ChooseScannerFile(
        name, AppDir,
        [](const QString& f) {
            const QFileInfo info(f);
            return info.exists() && !info.isDir();
        },
        create);
    if (create)
        ShowMessage(MsgKind::Information, "Please select a Scanner File for your System!");
    // Opened even when the file does not exist yet; CreateScannerFile then fills the new file.
    scannerIni_ = std::make_unique<TQVTIniFile>(path);
    if (create)
        CreateScannerFile(*scannerIni_, ChannelTable[SlotX].Factor.load(), ChannelTable[SlotY].Factor.load());
    // SetHardLin also applies the table's coefficients for range_, so it follows the file's
    // creation.
    const bool on = MainIni && MainIni->ReadBool("Scanner", "HardLinOn", false);
    useHardLin_->setChecked(on);
    SetHardLin(on);
}

void TScannerForm::LoadRangeTables()
{
    if (!scannerIni_)
        return;
    table_.Load(*scannerIni_);
    // One range alone is not a table to interpolate: SoftLin needs at least two.
    softLinActive_ = table_.RangeCount() > 1;
    monoFastz_ = scannerIni_->ReadBool("Hardware", "MonoFastz", true);
    setWindowTitle("Scanner - " + QFileInfo(scannerIni_->FileName()).fileName());
    // The order matters: grids and Z factors first, then the range is applied with the new table,
    // then filters and response curves, which depend on the file's filter sections.
    FillGrids();
    ApplyZScale();
    ShowZGains();
    RangeFollowsTable();
    LoadFilterCoeffs();
    for (int axis = 0; axis < 2; ++axis)
        ReadFreqResponse(axis, false);
    RedrawCharts();
}

void TScannerForm::FillGrids()
{
    // Guards against GridEdited, which every setItem below would trigger through cellChanged.
    fillingGrids_ = true;
    const QString xUnit = ChannelTable[SlotX].UnitName;
    const QString yUnit = ChannelTable[SlotY].UnitName;
    grid1_->setHorizontalHeaderLabels({"Range [" + xUnit + "]", "X [" + xUnit + "/digit]", "Y [" + yUnit + "/digit]"});
    // New items are set for all 64 rows, so rows left empty after a sort or delete show empty.
    for (int r = 0; r < ScannerRowCount; ++r) {
        for (int c = 0; c < 3; ++c)
            grid1_->setItem(r, c, new QTableWidgetItem(table_.Cell(r, c)));
        for (int c = 0; c < 5; ++c) {
            // Column 0 of both coefficient grids shows the same range cell as grid1's column 0.
            grid2_->setItem(r, c, new QTableWidgetItem(table_.Cell(r, c == 0 ? ColRange : CoefficientColumn(true, c))));
            grid3_->setItem(r, c,
                            new QTableWidgetItem(table_.Cell(r, c == 0 ? ColRange : CoefficientColumn(false, c))));
        }
    }
    fillingGrids_ = false;
    PaintInvalidCells();
}

void TScannerForm::PaintInvalidCells()
{
    // Setting an item's background also emits cellChanged, so painting needs the same guard as
    // filling.
    fillingGrids_ = true;
    for (int r = 0; r < ScannerRowCount; ++r) {
        for (int c = 0; c < 3; ++c)
            if (QTableWidgetItem* item = grid1_->item(r, c))
                item->setBackground(table_.CellInvalid(r, c) ? QBrush(Qt::red) : QBrush());
        for (int c = 1; c < 5; ++c) {
            if (QTableWidgetItem* item = grid2_->item(r, c))
                item->setBackground(table_.CellInvalid(r, CoefficientColumn(true, c)) ? QBrush(Qt::red) : QBrush());
            if (QTableWidgetItem* item = grid3_->item(r, c))
                item->setBackground(table_.CellInvalid(r, CoefficientColumn(false, c)) ? QBrush(Qt::red) : QBrush());
        }
    }
    fillingGrids_ = false;
}

void TScannerForm::GridEdited(QTableWidget* grid, int row, int column)
{
    if (fillingGrids_)
        return;
    const QString text = grid->item(row, column)->text();
    int tableColumn = ColRange;
    // grid1 columns are table columns 0..2; column 0 of a coefficient grid edits the range itself.
    if (grid == grid1_)
        tableColumn = column;
    else if (column > 0)
        tableColumn = CoefficientColumn(grid == grid2_, column);
    table_.SetCell(row, tableColumn, text);
    // Enter in a grid saves; a refused save leaves the red cells showing.
    if (SaveRangeTables())
        RangeFollowsTable();
}

bool TScannerForm::SaveRangeTables()
{
    if (!scannerIni_)
        return false;
    // Sorting may move rows, so the grids are refilled before anything is judged or shown.
    const bool sorted = table_.Sort();
    softLinActive_ = table_.RangeCount() > 1;
    FillGrids();
    // A file written with a bad cell would come back truncated.
    if (!sorted || table_.AnyInvalid()) {
        statusLabel_->setText(NotSavedText);
        return false;
    }
    // Save writes the used rows and deletes the keys of the rows after them.
    table_.Save(*scannerIni_);
    // The refusal of an earlier Enter no longer holds.
    if (statusLabel_->text() == NotSavedText)
        statusLabel_->clear();
    // The charts are redrawn only after a successful save; a refused save leaves them as they
    // were.
    RedrawCharts();
    return true;
}

void TScannerForm::FileNew()
{
    // Only the table is emptied; scannerIni_ stays open, so a later save writes the empty table
    // into the same file.
    table_.Clear();
    softLinActive_ = false;
    FillGrids();
    setWindowTitle("Scanner");
}

bool TScannerForm::OpenFile(const QString& path)
{
    // Directories, devices and missing paths are refused before the open scanner file is replaced.
    if (!QFileInfo(path).isFile())
        return false;
    scannerIni_ = std::make_unique<TQVTIniFile>(path);
    if (MainIni) {
        // Stored quoted, as every path written here.
        MainIni->WriteString("Scanner", "Name", "\"" + path + "\"");
        MainIni->WriteString("Scanner", "Path", "\"" + QFileInfo(path).path() + "\"");
    }
    LoadRangeTables();
    return true;
}

bool TScannerForm::SaveAs(const QString& path)
{
    // Sorts and validates before anything is copied, so a refused save leaves no new file.
    if (!scannerIni_ || !table_.Sort() || table_.AnyInvalid())
        return false;
    const QString from = scannerIni_->FileName();
    // A different existing source is copied whole, so the new file keeps every other section
    // (gains, hardware, filters, response paths).
    if (QFileInfo(path).absoluteFilePath() != QFileInfo(from).absoluteFilePath() && QFileInfo(from).isFile()) {
        // The copy takes the name only when whole: a file of that name stays
        // as it was when the copy cannot be made.
        QFile source(from);
        if (!source.open(QIODevice::ReadOnly))
            return false;
        const QByteArray bytes = source.readAll();
        if (source.error() != QFileDevice::NoError || !WriteFileWhole(path, bytes).isEmpty())
            return false;
    }
    if (MainIni)
        MainIni->WriteString("Scanner", "Name", "\"" + path + "\"");
    scannerIni_ = std::make_unique<TQVTIniFile>(path);
    // The copied SoftLin section is removed and then written from the table by SaveRangeTables.
    scannerIni_->EraseSection(SoftLinSection);
    setWindowTitle("SoftLin - " + QFileInfo(path).fileName());
    return SaveRangeTables();
}

void TScannerForm::AddRange()
{
    // The new row gets the scan range, the X/Y factors and the coefficients in force; nothing is
    // saved when the range already exists or all 64 rows are used.
    if (table_.AddRange(ScanParams.Range.load(), ChannelTable[SlotX].Factor.load(), ChannelTable[SlotY].Factor.load(),
                        CurrentLinearisation()))
        SaveRangeTables();
}

void TScannerForm::DeleteRange(int row)
{
    // Only used rows can be deleted; currentRow is -1 when no row is selected.
    if (row < 0 || row >= table_.RangeCount())
        return;
    table_.DeleteRow(row);
    SaveRangeTables();
}

void TScannerForm::Teach(bool xAxis)
{
    // A range without a matching row (to 0.01) changes no cell, but the table is still sorted and
    // saved.
    table_.Teach(ScanParams.Range.load(), CurrentLinearisation(), xAxis);
    SaveRangeTables();
}

// ---- range, sensitivities, linearisation -------------------------------------------------------------

void TScannerForm::SoftLinOff()
{
    // SoftLin stays off until the next load or save recounts the ranges.
    softLinActive_ = false;
    ShowMessage(MsgKind::Confirmation, ScannerFileDefectText, MsgButtons::Ok);
}

bool TScannerForm::SetScanRange(double range)
{
    // Both channel entries are references: the factors are written straight into the shared
    // channel table.
    TIOScale& x = ChannelTable[SlotX];
    TIOScale& y = ChannelTable[SlotY];
    const double fx = x.Factor.load();
    const double fy = y.Factor.load();
    // Without SoftLin the largest range is the smaller factor times the X channel's raw span,
    // computed in double; factors 0.01 and 0.02 with a raw span of 2000 give 20.
    MaxScanRange.Range = std::min(fx, fy) * (static_cast<double>(x.MaxRaw.load()) - x.MinRaw.load());
    MaxScanRange.XSensitivity = fx;
    MaxScanRange.YSensitivity = fy;
    bool ok = true;
    if (softLinActive_) {
        TRangeResult r;
        // An invalid used row makes Points empty, which InterpolateSensitivity answers with
        // SoftLin false.
        InterpolateSensitivity(table_.Points(), range, r);
        // On failure the factors in force are kept and SoftLin is switched off with a message.
        if (!r.SoftLin) {
            // Too few ranges, or a row without a usable sensitivity.
            SoftLinOff();
            ok = false;
        } else {
            x.Factor = static_cast<float>(r.XFactor);
            y.Factor = static_cast<float>(r.YFactor);
            XSensitivity = r.XFactor;
            YSensitivity = r.YFactor;
            MaxScanRange.Range = r.MaxRange;
            MaxScanRange.XSensitivity = r.MaxX;
            MaxScanRange.YSensitivity = r.MaxY;
        }
    }
    // The range and its coefficients are taken even when the sensitivities could not be.
    range_ = range;
    InterpolateLinCoeffs();
    return ok;
}

void TScannerForm::RangeFollowsTable()
{
    // New sensitivities change the raw frame of the same range: the
    // parameter window judges it and plans the scan again.
    if (ReenterRange)
        ReenterRange();
    else
        SetScanRange(ScanParams.Range.load());
}

// Only proposes factors into setup; the channel table is not touched until the range is stored.
void TScannerForm::ProposeRangeFactors(double range, TScanSetup& setup) const
{
    if (!softLinActive_)
        return;
    TRangeResult r;
    InterpolateSensitivity(table_.Points(), range, r);
    // A table that cannot be used is said so when the range is stored.
    if (!r.SoftLin)
        return;
    setup.FactorX = r.XFactor;
    setup.FactorY = r.YFactor;
    setup.XSensitivity = r.XFactor;
    setup.YSensitivity = r.YFactor;
}

void TScannerForm::InterpolateLinCoeffs()
{
    // The free function of the same name does the interpolation; the member applies and shows it.
    ApplyLinearisation(qvt::InterpolateLinCoeffs(table_.Points(), range_));
    ShowLinStatus();
}

void TScannerForm::ApplyLinearisation(const TLinCoefficients& k)
{
    // lin_ is the copy used when there is no scan thread.
    lin_ = k;
    if (workers_)
        workers_->GoXYThread().SetLinearisation(k);
}

bool TScannerForm::HardLinHolds() const
{
    // HardLin counts only when it is on and the thread's coefficients pass LinearisationHolds.
    return hardLinActive_ && LinearisationHolds(CurrentLinearisation());
}

TLinCoefficients TScannerForm::CurrentLinearisation() const
{
    // The scan thread's coefficients are read back, so anything it keeps differently from what was
    // sent is what shows.
    return workers_ ? workers_->GoXYThread().Linearisation() : lin_;
}

void TScannerForm::SetHardLin(bool on)
{
    if (MainIni)
        MainIni->WriteBool("Scanner", "HardLinOn", on);
    // Both sensor inputs are read before deciding, because a 0 for either keeps HardLin off.
    const int inX = MainIni ? MainIni->ReadInteger("HardLin", "InX", 0) : 0;
    const int inY = MainIni ? MainIni->ReadInteger("HardLin", "InY", 0) : 0;
    // Without both sensors nothing would run: the box may not say it does.
    if (on && (inX == 0 || inY == 0)) {
        on = false;
        useHardLin_->setChecked(false);
        if (MainIni)
            MainIni->WriteBool("Scanner", "HardLinOn", false);
        ShowMessage(MsgKind::Information, QString::fromLatin1(HardLinWithoutSensorsText));
    }
    // The z sensor counts only while HardLin is on.
    hardLinInZ_ = on && MainIni ? MainIni->ReadInteger("HardLin", "InZ", 0) : 0;
    hardLinActive_ = on && inX != 0 && inY != 0;
    // Offline correction holds when HardLin is on and [HardLin] FitPoly is false.
    const bool offline = on && MainIni && !MainIni->ReadBool("HardLin", "FitPoly", false);
    offlineCorrection_->setChecked(offline);
    offlineCorrection_->setEnabled(on);
    kiEdit_->setEnabled(on && !offline);
    // The coefficients are typed only while the scan does not fit them itself.
    for (TNumericEdit* e : linEdits_)
        e->setEnabled(offline);
    // KiPoly is used only while the scan fits the polynomial itself; offline or off it is 0.
    const double kiPoly = on && !offline && MainIni ? MainIni->ReadFloat("HardLin", "KiPoly", 0.0) : 0.0;
    kiEdit_->setText(FloatToText(kiPoly));
    if (workers_) {
        TGoXYThread& t = workers_->GoXYThread();
        t.TrackChannelX = inX;
        t.TrackChannelY = inY;
        t.KiPoly = kiPoly;
        t.KiGo = on && MainIni ? MainIni->ReadFloat("HardLin", "KiGo", 0.0) : 0.0;
        t.HardLinOn = hardLinActive_;
    }
    // Off as well: the table's coefficients apply again at once, not only
    // after the next range edit.
    InterpolateLinCoeffs();
}

void TScannerForm::ScalesReloaded()
{
    // Z first, then the X/Y range, which reads the channel factors just loaded.
    ApplyZScale();
    SetScanRange(ScanParams.Range.load());
}

bool TScannerForm::TakeZFactor(double factor)
{
    // The Z factor per unit of gain; the gain for a wanted factor is taken as the proportion, so a
    // factor of 1e-8 at 2e-9 per unit gives a gain of 5.
    const double perGain = ZScale(1.0).ZFactor;
    // The negated comparisons also refuse NaN.
    if (!scannerIni_ || !(perGain > 0.0) || !(factor > 0.0))
        return false;
    const double gain = factor / perGain;
    // A gain beyond ZGainMax, or one whose factor becomes 0 or infinite as a float, is refused
    // without writing.
    if (!(gain <= ZGainMax) || !ZFactorUsable(ZScale(gain).ZFactor))
        return false;
    scannerIni_->WriteFloat("Gains", "ZGain", gain);
    zGainEdit_->setText(FloatToText(gain));
    return true;
}

QString TScannerForm::StatusLine(int k) const
{
    // k must be 0..2; there is no range check.
    return statusLines_[k];
}

bool TScannerForm::LinLabels(QString& bx, QString& cx) const
{
    bx = statusLines_[1];
    cx = statusLines_[2];
    return true;
}

void TScannerForm::ShowLinStatus()
{
    const double r = range_;
    // Range with 2 decimals, coefficients with 3, factors at QString::number's default precision.
    const QString range = "ScanRange = " + QString::number(r, 'f', 2);
    const TLinCoefficients k = CurrentLinearisation();
    auto c = [](double v) { return QString::number(v, 'f', 3); };
    statusLines_[0] = range + " -> X: " + QString::number(ChannelTable[SlotX].Factor.load()) +
                      " | Y: " + QString::number(ChannelTable[SlotY].Factor.load());
    statusLines_[1] = range + " -> LinXFwd2: " + c(k.X2F) + " | LinXBwd2: " + c(k.X2B) + " | LinXFwd3: " + c(k.X3F) +
                      " | LinXBwd3: " + c(k.X3B);
    statusLines_[2] = range + " -> LinYFwd2: " + c(k.Y2F) + " | LinYBwd2: " + c(k.Y2B) + " | LinYFwd3: " + c(k.Y3F) +
                      " | LinYBwd3: " + c(k.Y3B);
    for (int i = 0; i < 3; ++i)
        linLabels_[i]->setText(statusLines_[i]);
    ShowHardLinEdits();
    QString status;
    if (softLinActive_)
        status += "SoftLin active ";
    // The status bar text is replaced, so a "Not saved" refusal or a supply message shown before
    // is overwritten.
    if (HardLinHolds())
        status += "HardLin active";
    statusLabel_->setText(status);
}

void TScannerForm::RedrawCharts()
{
    // Empty when a used row is invalid, which leaves every chart empty.
    const std::vector<TCalibPoint> points = table_.Points();
    for (TChartSeries* s : rangeChart_->SeriesList)
        s->Clear();
    for (TSimpleChart* chart : {linChartX_, linChartY_})
        for (TChartSeries* s : chart->SeriesList)
            s->Clear();
    for (const TCalibPoint& p : points) {
        rangeChart_->SeriesList[0]->AddXY(AxisValue(p.Range, p.X), SensitivityValue(p.X));
        rangeChart_->SeriesList[1]->AddXY(AxisValue(p.Range, p.Y), SensitivityValue(p.Y));
        const std::array<double, 4> x = {p.Lin.X2F, p.Lin.X2B, p.Lin.X3F, p.Lin.X3B};
        const std::array<double, 4> y = {p.Lin.Y2F, p.Lin.Y2B, p.Lin.Y3F, p.Lin.Y3B};
        for (int i = 0; i < 4; ++i) {
            linChartX_->SeriesList[i]->AddXY(p.Range, x[static_cast<size_t>(i)]);
            linChartY_->SeriesList[i]->AddXY(p.Range, y[static_cast<size_t>(i)]);
        }
    }
    // Sensitivities are above 0 and often equal: from 0 with room above, so
    // a flat table does not sit on the frame and can be dragged up.
    double top = 0.0;
    // Largest sensitivity of X and Y; stays 0 for an empty table.
    for (const TCalibPoint& p : points)
        top = std::max({top, p.X, p.Y});
    const bool editable = ChartEditable();
    // Fixed scaling only when the chart can be dragged; otherwise, or for an empty table, the
    // chart scales itself.
    rangeChart_->YAxis.AutoScale = top <= 0.0 || !editable;
    rangeChart_->YAxis.Min = 0.0;
    // A quarter of room above the largest value, capped at DragMax: a top of 0.02 gives 0.025, a
    // top of 9 gives 10.
    rangeChart_->YAxis.Max = std::min(top * 1.25, DragMax);
    const QString unit = ChannelTable[SlotX].UnitName;
    rangeChart_->XAxis.Text = xAxisChoice_->currentIndex() == 1 ? QString("Range [V]") : "Range [" + unit + "]";
    if (yAxisChoice_->currentIndex() == 1)
        rangeChart_->YAxis.Text = unit + "/digit";
    else
        rangeChart_->YAxis.Text = (unit.startsWith(QChar(0xB5)) ? "n" + unit.mid(1) : unit) + "/V";
    rangeChart_->XAxis.SIPrefix = xAxisChoice_->currentIndex() == 1 || !UnitHasPrefix(unit);
    rangeChart_->YAxis.SIPrefix = !UnitHasPrefix(unit);
    rangeChart_->update();
    linChartX_->update();
    linChartY_->update();
}

TChartSeries* TScannerForm::NewSeries()
{
    // Each series is owned here in a unique_ptr, so its address stays valid as series_ grows; the
    // charts keep only raw pointers.
    series_.push_back(std::make_unique<TChartSeries>());
    return series_.back().get();
}

// ---- chart drag editing ---------------------------------------------------------------------------

bool TScannerForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == rangeChart_) {
        // Only mouse events are taken as such; the chart sees every other kind too.
        const auto mouse = [event] { return static_cast<QMouseEvent*>(event); };
        switch (event->type()) {
        case QEvent::MouseButtonPress:
            if (mouse()->button() == Qt::LeftButton)
                PickChartCell(mouse()->position().toPoint());
            break;
        case QEvent::MouseMove:
            // Moves drag only after a press picked a row.
            if (dragRow_ >= 0)
                DragChartCell(mouse()->position().toPoint());
            break;
        case QEvent::MouseButtonRelease:
            if (dragRow_ >= 0) {
                // On release the dragged value is saved once and the range is planned again with
                // it.
                dragRow_ = -1;
                SaveRangeTables();
                RangeFollowsTable();
            }
            break;
        default:
            break;
        }
    }
    // The base filter decides, so the chart itself still receives every event.
    return QMainWindow::eventFilter(watched, event);
}

bool TScannerForm::ChartEditable() const
{
    // Cells are picked and dragged only where the chart shows them as stored.
    return xAxisChoice_->currentIndex() == 0 && yAxisChoice_->currentIndex() == 1;
}

double TScannerForm::AxisValue(double range, double sensitivity) const
{
    if (xAxisChoice_->currentIndex() != 1)
        return range;
    // In volts the range is divided by the sensitivity (digits) and scaled by maxRangeVolt_ /
    // DigitsFullScale; range 50 at 0.01 per digit gives 5000 digits, about 2.34e-5 with
    // maxRangeVolt_ 10. A sensitivity of 0 or below plots at 0.
    return sensitivity > 0.0 ? range / sensitivity * maxRangeVolt_ / DigitsFullScale : 0.0;
}

double TScannerForm::SensitivityValue(double sensitivity) const
{
    if (yAxisChoice_->currentIndex() == 1)
        return sensitivity;
    // Sensitivity per volt: 0.01 per digit with maxRangeVolt_ 10 gives 0.01 / (10 / 2.14e9) =
    // 2.14e6.
    const double perVolt = sensitivity / (maxRangeVolt_ / DigitsFullScale);
    return ChannelTable[SlotX].UnitName.startsWith(QChar(0xB5)) ? perVolt * 1000.0 : perVolt;
}

void TScannerForm::PickChartCell(const QPoint& pos)
{
    // A press that picks nothing leaves dragRow_ at -1, so later moves and the release do nothing.
    dragRow_ = -1;
    if (!ChartEditable())
        return;
    const double cx = rangeChart_->PixelToX(pos.x());
    const double cy = rangeChart_->PixelToY(pos.y());
    const std::vector<TCalibPoint> points = table_.Points();
    double best = 0.0;
    // Nearest by range alone (squared horizontal distance); the first point wins a tie. dragRow_
    // is then used as a table row, so the points are taken in row order.
    for (size_t n = 0; n < points.size(); ++n) {
        const double d = (points[n].Range - cx) * (points[n].Range - cx);
        if (dragRow_ < 0 || d < best) {
            best = d;
            dragRow_ = static_cast<int>(n);
        }
    }
    if (dragRow_ < 0)
        return;
    const TCalibPoint& p = points[static_cast<size_t>(dragRow_)];
    // Within the picked row, the X or Y cell nearer the pointer vertically is dragged; X wins a
    // tie.
    dragColumn_ = std::fabs(p.X - cy) <= std::fabs(p.Y - cy) ? ColX : ColY;
}

void TScannerForm::DragChartCell(const QPoint& pos)
{
    // Limited to DragMax from above; the chart can be dragged only with Y in /digit, so the
    // pointer's Y is a sensitivity.
    const double v = std::min(rangeChart_->PixelToY(pos.y()), DragMax);
    // A sensitivity of 0 or below is no sensitivity.
    if (!(v > 0.0))
        return;
    // Four significant digits; the cell is only changed in memory until the mouse is released.
    table_.SetCell(dragRow_, dragColumn_, GeneralText(v, 4));
    FillGrids();
    RedrawCharts();
}

// ---- Z ---------------------------------------------------------------------------------------------

bool TScannerForm::ZFactorUsable(double factor)
{
    // Judged as stored: a factor that is positive only in double precision is 0 as a float.
    const auto f = static_cast<float>(factor);
    return f > 0.0f && std::isfinite(f);
}

TZScale TScannerForm::ZScale(double zGain) const
{
    // The same defaults as ShowZGains and TakeZFactor use, so every Z figure is computed from one
    // set of values.
    return ComputeZScale(MainIni ? MainIni->ReadFloat("TestMic", "DAScale0", 9.8e-9) : 9.8e-9,
                         MainIni ? MainIni->ReadFloat("TestMic", "Gain0", 7.0) : 7.0, zGain,
                         MainIni ? MainIni->ReadFloat("TestMic", "GainzFast", 1.0) : 1.0,
                         scannerIni_ ? scannerIni_->ReadFloat("Gains", "ZFastGain", 0.0) : 0.0);
}

void TScannerForm::ApplyZScale()
{
    if (!scannerIni_)
        return;
    // A stored factor that is unusable leaves the Z channel's factor in force.
    const TZScale z = ZScale(scannerIni_->ReadFloat("Gains", "ZGain", 1.0));
    // A factor of 0 or below would turn every Z conversion into a division by zero.
    if (ZFactorUsable(z.ZFactor))
        ChannelTable[SlotZ].Factor = static_cast<float>(z.ZFactor);
    if (!Type29())
        return;
    int slow = -1;
    int fast = -1;
    // For each address the last ADC slot that reads it wins.
    for (int slot = FirstAdcSlot; slot < ChannelSlotCount; ++slot) {
        const int32_t address = ChannelTable[slot].Address.load();
        if (address == SlowZInputAddress)
            slow = slot;
        if (address == FastZInputAddress)
            fast = slot;
    }
    // Without both Z inputs only the main Z channel's factor was set; the missing one is reported
    // and neither input changed.
    if (fast < 0) {
        ShowMessage(MsgKind::Information, "No fast ADC zChannel in SCale found!");
        return;
    }
    if (slow < 0) {
        ShowMessage(MsgKind::Information, "No slow ADC zChannel in SCale found!");
        return;
    }
    if (ZFactorUsable(z.ZFactor))
        ChannelTable[slow].Factor = static_cast<float>(z.ZFactor);
    if (ZFactorUsable(z.ZFastFactor))
        ChannelTable[fast].Factor = static_cast<float>(z.ZFastFactor);
}

void TScannerForm::ShowZGains()
{
    if (!scannerIni_)
        return;
    const TIOScale& z = ChannelTable[SlotZ];
    // Gain0 is shown as it is used, with the same default.
    const double gain0 = MainIni ? MainIni->ReadFloat("TestMic", "Gain0", 7.0) : 7.0;
    zLabel_->setText(z.Label + ": " + z.UnitName + "/V, Gain0 = " + FloatToText(gain0));
    zGainEdit_->setText(FloatToText(scannerIni_->ReadFloat("Gains", "ZGain", 1.0)));
    zFastGainEdit_->setText(FloatToText(scannerIni_->ReadFloat("Gains", "ZFastGain", 0.0)));
    gainzFastEdit_->setText(FloatToText(MainIni ? MainIni->ReadFloat("TestMic", "GainzFast", 1.0) : 1.0));
    // Rows 2 and 3 (ZFastGain, GainzFast) only with a separate fast Z path.
    const std::array<QWidget*, 4> fastRows = {zFastGainEdit_, gainzFastEdit_, fastZLabels_.at(1), fastZLabels_.at(2)};
    for (QWidget* w : fastRows)
        w->setVisible(!monoFastz_);
}

// ---- scan filters ------------------------------------------------------------------------------------

void TScannerForm::LoadFilterCoeffs()
{
    // Without a scanner file the filters in memory are sent again.
    if (scannerIni_)
        filters_ = LoadFilterTable(*scannerIni_);
    ApplyScanFilter();
}

QString TScannerForm::FilterGroupCaption() const
{
    const int bad = FilterWithBadGain(filters_);
    // A filter with a bad gain replaces the revision caption with its own text.
    return bad >= 0 ? BadGainText(bad) : QString("Scan-Filter Rev.%1 ").arg(filterRevision_);
}

void TScannerForm::ShowFilterFormula()
{
    int k = 0;
    // The last checked choice counts; being radio buttons only one is checked.
    for (int i = 0; i < 4; ++i)
        if (filterChoice_[i]->isChecked())
            k = i;
    const QStringList f = FilterFormula(filters_, k);
    formulaNum_->setText(f[0]);
    formulaDen_->setText(f[1]);
    filterGroup_->setText(FilterGroupCaption());
    // Red when the last image could not be built, yellow when a filter has a bad gain, plain
    // otherwise.
    Paint(filterGroup_, filterError_ ? "red" : FilterWithBadGain(filters_) >= 0 ? "yellow" : QString());
}

void TScannerForm::ApplyScanFilter()
{
    // The revision is read again each time, so a change in the main settings file applies with the
    // next load.
    if (MainIni)
        filterRevision_ = MainIni->ReadInteger(WinSection, "FilterRevision", 1);
    filterError_ = false;
    if (Type29()) {
        const std::optional<TFilterRegisterImage> image = BuildFilterImage(filters_, filterRevision_);
        // No image for these filters at this revision: the error is flagged for the caption and
        // nothing is sent.
        if (!image) {
            // Nothing is written: the module keeps the filter it runs.
            filterError_ = true;
            ShowMessage(MsgKind::Information, ScanFilterWrongText);
        } else if (InOutForm != nullptr) {
            // The control word is saved so the scan state can be restored after the register
            // writes.
            const int32_t saved = OsziRequest.HighSpeedControl;
            if (saved & HscScanOn) {
                // The module stops scanning while the coefficients change.
                OsziRequest.HighSpeedControl = (saved & ~HscScanOn) | HscApplyRequest;
                InOutForm->OsziTimerTimer();
            }
            for (int i = 0; i < FilterSlotCount; ++i)
                InOutForm->WriteReg(image->Register[static_cast<size_t>(i)], image->Value[static_cast<size_t>(i)]);
            // Restored only when it was changed above, with the apply request so the module takes
            // it up.
            if (OsziRequest.HighSpeedControl != saved) {
                OsziRequest.HighSpeedControl = saved | HscApplyRequest;
                InOutForm->OsziTimerTimer();
            }
        }
    }
    ShowFilterFormula();
}

QString TScannerForm::ResponseLabel(int axis) const
{
    return responseLabel_[axis]->text();
}

bool TScannerForm::ReadFreqResponse(int axis, bool takeOver)
{
    QLabel* label = responseLabel_[axis];
    const QString path = scannerIni_ ? scannerIni_->ReadString("FreqResp", axis == 0 ? "XPath" : "YPath", "") : "";
    // The label shows only the file name; the full path stays in the scanner file.
    label->setText(QFileInfo(path).fileName());
    label->setToolTip(label->text());
    TChartSeries* amplitude = freqChart_->SeriesList[axis];
    TChartSeries* minMax = freqChart_->SeriesList[2 + axis];
    // Both curves of the axis are cleared first, so every exit leaves no stale curve.
    amplitude->Clear();
    minMax->Clear();
    const bool showAmplitude = showAmplitude_[axis]->isChecked();
    const bool showMinMax = showMinMax_[axis]->isChecked();
    amplitude->Visible = showAmplitude;
    minMax->Visible = showMinMax;
    // Paints the label red and appends the reason; when the file was to be taken over, both
    // filters of the axis are reset, saved and applied instead.
    auto fail = [&](const QString& message) {
        Paint(label, "red");
        label->setText(label->text() + "(" + message + ")");
        label->setToolTip(label->text());
        if (takeOver) {
            ResetFilter(filters_, axis * 2);
            ResetFilter(filters_, axis * 2 + 1);
            if (scannerIni_)
                SaveFilterAxis(*scannerIni_, filters_, axis);
            ApplyScanFilter();
        }
        freqChart_->update();
        return false;
    };
    // No response file set: the label stays empty and nothing is flagged.
    if (path.isEmpty())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return fail("File not found!");
    const TFrequencyResponse r = ParseFrequencyResponse(QString::fromUtf8(file.readAll()));
    if (!r.Error.isEmpty())
        return fail(r.Error);
    // Taking over: the file's coefficients become the axis filter and go to the module.
    if (takeOver) {
        filters_[static_cast<size_t>(axis)] = r.Coefficients;
        if (scannerIni_)
            SaveFilterAxis(*scannerIni_, filters_, axis);
        ApplyScanFilter();
    } else if (r.Coefficients != filters_[static_cast<size_t>(axis)]) {
        // Measured with other filters: its curve would mislead.
        Paint(label, "yellow");
        label->setText(label->text() + "(not used)");
        label->setToolTip(label->text());
        freqChart_->update();
        return true;
    }
    // Only the curves ticked for the axis are filled.
    for (const TResponsePoint& p : r.Points) {
        if (showAmplitude)
            amplitude->AddXY(p.Frequency, p.Amplitude);
        if (showMinMax)
            minMax->AddXY(p.Frequency, p.MinMax);
    }
    Paint(label, QString());
    freqChart_->update();
    return true;
}

bool TScannerForm::Recalculate(int axis)
{
    QLabel* label = responseLabel_[axis];
    const QString name =
        QFileInfo(scannerIni_ ? scannerIni_->ReadString("FreqResp", axis == 0 ? "XPath" : "YPath", "") : QString())
            .fileName();
    // Refused when the last read failed (label red), when no file is set, or when no file of that
    // name is in filterFolder_, where the fit looks for it.
    if (label->styleSheet().contains("red") || name.isEmpty() || !QFileInfo(filterFolder_ + name).isFile()) {
        Paint(label, "red");
        return false;
    }
    const QString program = MainIni ? MainIni->ReadString("Tools", "SciLab", "") : QString();
    // Started only with a configured fit program; fit_ runs it on the response file for the axis.
    if (program.isEmpty() || !fit_.Start(program, filterFolder_, name, axis == 0)) {
        // Said plainly: the fit needs a program this computer may not have.
        ShowMessage(
            MsgKind::Error,
            program.isEmpty()
                ? QString("Could not execute SciLab.\rNo numerics program is set ([Tools] SciLab).")
                : QString("Could not execute SciLab.\r\"%1\" is not installed or cannot be started.").arg(program));
        return false;
    }
    return true;
}

void TScannerForm::FitTick()
{
    QString text;
    const bool axisIsX = fit_.AxisIsX();
    // Polling is the only way the fit reports back; anything other than Result or NoResult means
    // still running or idle.
    const TFilterFit::Tick t = fit_.Poll(text);
    if (t == TFilterFit::Tick::NoResult) {
        ShowMessage(MsgKind::Warning, QString("The fit program ended without writing %1.").arg(FitResultName));
        return;
    }
    if (t != TFilterFit::Tick::Result)
        return;
    // Declining leaves the filters as they were.
    if (ShowMessage(MsgKind::Confirmation, "Take over Filter Coefficients?", MsgButtons::YesNo) != MsgResult::Yes)
        return;
    const int axis = axisIsX ? FilterAxisX : FilterAxisY;
    Paint(responseLabel_[axis], "yellow");
    const TFitOutcome fit = ParseFitResult(text);
    // The coefficients parsed are taken over and sent even when ParseFitResult reports an error;
    // the message that follows says so.
    filters_[static_cast<size_t>(axis)] = fit.Coefficients;
    if (scannerIni_)
        SaveFilterAxis(*scannerIni_, filters_, axis);
    ApplyScanFilter();
    if (!fit.Ok)
        ShowMessage(MsgKind::Error, "Error in a_out.txt !\rSwitch filter off.");
    else
        ShowMessage(MsgKind::Information, "Please verify new filter coefficients.");
}

// ---- high-voltage supply ------------------------------------------------------------------------------

bool TScannerForm::PowerPortOpen() const
{
    // False also before the first open attempt, when there is no port object yet.
    return powerPort_ && powerPort_->IsOpen();
}

QString TScannerForm::PowerMessage() const
{
    return powerMessage_->text();
}

void TScannerForm::DropLostPowerLine()
{
    // Acts only when the link reports a lost line on a port still open.
    if (!powerLink_ || !powerLink_->LineLost() || !PowerPortOpen())
        return;
    // One wait was spent on it; the ticks do not spend another before the retry time.
    powerPort_->Close();
    const QString text = CommPortStallText(comNumber_);
    powerMessage_->setText(text);
    statusLabel_->setText(text);
    ShowNoPowerReadings();
    // Ticks before this time do nothing; a click on Active or Off clears it.
    powerRetryAtMs_ = PowerNowMs() + PowerLineRetryMs;
}

void TScannerForm::PollPowerSupply()
{
    if (!PowerPortOpen()) {
        // Before the retry time, or without a main settings file for the serial settings, a closed
        // line stays closed.
        if (!MainIni || PowerNowMs() < powerRetryAtMs_)
            return;
        const TSerialSettings settings = ReadPowerSerialSettings(*MainIni, comNumber_);
        if (!powerPort_)
            powerPort_ = std::make_unique<TSerialPort>();
        // A failed open leaves the retry time as it was, so the next tick tries again.
        if (!powerPort_->Open(settings)) {
            // A line that cannot run at the supply's speed would only give garbage: it says which.
            const int running = powerPort_->RunningBaud();
            const QString text =
                running > 0
                    ? QString("COM%1 runs at %2 baud, not at %3!").arg(comNumber_).arg(running).arg(settings.Baud)
                    : QString("Cannot open COM%1!").arg(comNumber_);
            powerMessage_->setText(text);
            statusLabel_->setText(text);
            ShowNoPowerReadings();
            return;
        }
        // The choice of Active survives a reopen: taken from the old link when there is one, else
        // from the radio button.
        const bool active = powerLink_ ? powerLink_->ActiveChosen() : powerActive_->isChecked();
        powerLink_ = std::make_unique<TPowerSupplyLink>(*powerPort_);
        if (active)
            powerLink_->PreselectActive();
        statusLabel_->setText(QString("Com%1 is open.").arg(comNumber_));
        powerMessage_->clear();
        // Until the unit answers, nothing on the page is its reading.
        ShowNoPowerReadings();
        // The new link starts timing from the moment the line opened.
        powerLink_->Opened(PowerNowMs());
        DropLostPowerLine();
        return;
    }
    const int64_t now = PowerNowMs();
    // New data shows the status; a link silent too long shows no readings.
    if (powerLink_->Poll(now))
        ShowPowerStatus();
    else if (powerLink_->Silent(now))
        ShowNoPowerReadings();
    DropLostPowerLine();
}

int64_t TScannerForm::PowerNowMs() const
{
    // PowerClock, when set, replaces the window's own clock for all supply timing.
    return PowerClock ? PowerClock() : NowMs();
}

void TScannerForm::ShowNoPowerReadings()
{
    // Only repainted when it was painted, so the style sheet is not reset on every silent tick.
    if (!powerActive_->styleSheet().isEmpty())
        Paint(powerActive_, QString());
    for (QLabel* v : voltage_)
        v->clear();
}

void TScannerForm::ShowPowerStatus()
{
    powerMessage_->setText(powerLink_->Message());
    // The supply's own state wins: a link not in Active checks Off.
    if (!powerLink_->ActiveChosen())
        powerOff_->setChecked(true);
    switch (powerLink_->Button()) {
    case TPowerSupplyLink::ButtonColor::Green:
        Paint(powerActive_, "lime");
        break;
    case TPowerSupplyLink::ButtonColor::Yellow:
        Paint(powerActive_, "yellow");
        break;
    default:
        Paint(powerActive_, QString());
        break;
    }
    // The supply separates lines with carriage returns; a label breaks lines on newlines.
    voltage_[0]->setText(QString(powerLink_->VoltagesA()).replace('\r', '\n'));
    voltage_[1]->setText(QString(powerLink_->VoltagesB()).replace('\r', '\n'));
}

} // namespace qvt
