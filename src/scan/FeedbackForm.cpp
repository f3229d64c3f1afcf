/*
 * Runs the Feedback tool window, where the user picks the feedback mode, the spring constant, the
 * Kelvin menu, the lock-in drive and, on a type-29 controller, Z correction during the fast scan.
 * Each control's handler writes its choice into the shared microscope state, the ini section
 * "Microscope" and, where given, the scan parameter form or the fast scan thread. FormCreate must
 * run once the widgets exist: it reads the saved settings and then calls the same handlers a click
 * would, so start-up and user changes take one path. FormDestroy writes the spring constant and
 * the window position back.
 */
#include "scan/FeedbackForm.h"

#include "core/IniFile.h"
#include "core/NumberText.h"
#include "core/SharedState.h"
#include "device/InOutForm.h"
#include "motion/Approach.h"
#include "platform/MessageBoxes.h"
#include "scan/FastScanThread.h"
#include "scan/ScanParaForm.h"
#include "widgets/NumericEdit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>

namespace qvt {

TfeedbackForm* feedbackForm = nullptr;

namespace {

constexpr const char* Section = "Microscope";

} // namespace

// `listIndex` is the combo index, one above the mode; index 0 and anything past 7 give no lines.
// `address` only reaches the cases that read an input.
QStringList FeedbackFormulaLines(int listIndex, int address)
{
    const QString in = "temp:=IN" + QString::number(address);
    const QString zNew = "z_new:=z_old+delta_new*(Ki+Kp)-delta_old*Kp";
    const QString dOld = "delta_old:=delta_new";
    switch (listIndex) {
    case 1:
        return {in, "if Bias<0 then temp:=-temp", "delta_new:=temp-setpoint", zNew, dOld};
    case 2:
        return {in,  "if Bias<0 then temp:=-temp", "if delta_new <0 then temp:=0", "delta_new:=temp-setpoint", zNew,
                dOld};
    case 3:
        return {in,
                "if Bias<0 then temp:=-temp",
                "delta_new:=temp-setpoint",
                "delta_new:=delta_new shr ln(setpoint)",
                zNew,
                dOld};
    case 4:
        return {"delta_new:=IN" + QString::number(address) + "-setpoint", in, zNew, dOld};
    case 5:
        return {"delta_new:=Amplitude-Setpoint", zNew, dOld};
    case 6:
        return {"delta_new:=LIA (X) -Setpoint", zNew, dOld};
    case 7:
        return {"feedback on delta f + PLL"};
    default:
        return {};
    }
}

// Modes at or above FeedbackNcAFMR get a fixed pair whatever was saved. Below it, the saved enable
// flag comes back with the box left usable.
TLockInBox LockInBoxFor(int mode, bool savedEnable)
{
    if (mode >= FeedbackNcAFMR)
        return {true, false};
    return {savedEnable, true};
}

// An unticked box clears every bit. Below FeedbackNcAFMR a ticked box sets exactly 3. From
// FeedbackNcAFMR up it sets bit 0 and keeps the others, e.g. 4 becomes 5.
uint32_t LockInOnAfter(uint32_t lockInOn, int mode, bool checked)
{
    if (!checked)
        return 0;
    return mode < FeedbackNcAFMR ? 3u : (lockInOn | 1u);
}

TfeedbackForm::TfeedbackForm(TInOutForm& form, TScanParaForm* scanPara, TFastScanThread* fast, QWidget* parent)
    : QWidget(parent, Qt::Tool), form_(form), scanPara_(scanPara), fast_(fast)
{
    setObjectName("feedbackForm");
    setWindowTitle("Feedback");
    auto* layout = new QGridLayout(this);
    comboBox1_ = new QComboBox;
    comboBox1_->setObjectName("ComboBox1");
    for (const TFeedbackModeInfo& info : FeedbackModeTable)
        comboBox1_->addItem(QString::fromUtf8(info.ListText));
    // `activated` fires only on a user's pick, not on setCurrentIndex. FormCreate therefore calls
    // ComboBox1Change itself.
    connect(comboBox1_, &QComboBox::activated, this, [this] { ComboBox1Change(); });
    memo1_ = new QPlainTextEdit;
    memo1_->setObjectName("Memo1");
    memo1_->setReadOnly(true);
    edit1_ = new TNumericEdit("Edit1");
    // Enter takes the typed value. Any other key puts back the constant now in use.
    edit1_->OnKey = [this](EditKey key) {
        if (key == EditKey::Enter)
            Edit1KeyPress();
        else
            edit1_->setText(QString::number(CantileverParams.SpringConstant));
    };
    checkBox1_ = new QCheckBox("Kelvin Menu On");
    checkBox2_ = new QCheckBox("Enable Lockin");
    checkBox3_ = new QCheckBox("z:=z+s*error");
    checkBox3_->setToolTip("correct z by error signal");
    checkBox1_->setObjectName("CheckBox1");
    checkBox2_->setObjectName("CheckBox2");
    checkBox3_->setObjectName("CheckBox3");
    connect(checkBox1_, &QCheckBox::clicked, this, [this] { CheckBox1Click(); });
    connect(checkBox2_, &QCheckBox::clicked, this, [this] { CheckBox2Click(); });
    connect(checkBox3_, &QCheckBox::clicked, this, [this] { CheckBox3Click(); });
    auto* esc = new QPushButton("Cancel");
    esc->setObjectName("ESCButton");
    connect(esc, &QPushButton::clicked, this, &QWidget::close);
    layout->addWidget(comboBox1_, 0, 0, 1, 3);
    layout->addWidget(memo1_, 1, 0, 1, 3);
    layout->addWidget(new QLabel("Spring Constant"), 2, 0);
    layout->addWidget(edit1_, 2, 1);
    layout->addWidget(new QLabel("N/m"), 2, 2);
    layout->addWidget(checkBox1_, 3, 0, 1, 3);
    layout->addWidget(checkBox2_, 4, 0, 1, 3);
    layout->addWidget(checkBox3_, 5, 0, 1, 3);
    layout->addWidget(esc, 6, 2);
    // The box stays hidden unless FormCreate finds a type-29 controller.
    checkBox3_->hide();
    // Only the first form made becomes the global one, and the destructor clears it only for that
    // form.
    if (feedbackForm == nullptr)
        feedbackForm = this;
}

TfeedbackForm::~TfeedbackForm()
{
    if (feedbackForm == this)
        feedbackForm = nullptr;
}

QCheckBox* TfeedbackForm::CheckBox(int n) const
{
    // Any n other than 1 to 3 gives nullptr.
    return n == 1 ? checkBox1_ : n == 2 ? checkBox2_ : n == 3 ? checkBox3_ : nullptr;
}

void TfeedbackForm::SetPageVisible(const char* objectName, bool visible)
{
    // Without a scan parameter form, or without a page of that object name, nothing changes.
    if (scanPara_ == nullptr)
        return;
    QTabWidget* pages = scanPara_->PageControl();
    if (QWidget* page = pages->findChild<QWidget*>(objectName))
        pages->setTabVisible(pages->indexOf(page), visible);
}

void TfeedbackForm::FormCreate()
{
    if (MainIni) {
        move(MainIni->ReadInteger(Section, "FormPosLeft", 10), MainIni->ReadInteger(Section, "FormPosTop", 1));
        checkBox2_->setVisible(MainIni->ReadBool("Software", "dncButton", true));
    }
    // The index is the mode plus one, matching the table order used in the constructor.
    comboBox1_->setCurrentIndex(ValidFeedbackMode(MicroscopeState.FeedbackMode.load()) + 1);
    ComboBox1Change();
    checkBox1_->setChecked(MainIni && MainIni->ReadBool(Section, "KelvinFeedback", false));
    CheckBox1Click();
    edit1_->setText(MainIni ? MainIni->ReadString(Section, "SpringConstant", "1") : "1");
    // Runs the parse so the saved text reaches CantileverParams, or is marked refused.
    Edit1KeyPress();
    if (MainIni) {
        CantileverParams.CantileverScaleNCAFM = MainIni->ReadFloat(Section, "CantileverScaleNCAFM", 1.0);
        CantileverParams.CantileverScaleCMAFM = MainIni->ReadFloat(Section, "CantileverScaleCMAFM", 1.0);
    }
    if (scanPara_)
        scanPara_->ShowFeedbackParams();
    if (form_.Caps.Type29()) {
        checkBox3_->show();
        checkBox3_->setChecked(MainIni && MainIni->ReadBool(Section, "CorrectZ", false));
        CheckBox3Click();
    }
}

void TfeedbackForm::FormDestroy()
{
    if (MainIni == nullptr)
        return;
    // A spring constant whose edit is not white is not stored.
    if (edit1_->Color() == EditColor::White)
        MainIni->WriteString(Section, "SpringConstant", edit1_->text());
    MainIni->WriteInteger(Section, "FormPosLeft", x());
    MainIni->WriteInteger(Section, "FormPosTop", y());
}

void TfeedbackForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // With no hook set, the Kelvin box is always shown.
    checkBox1_->setVisible(!LockInButtonVisible || LockInButtonVisible());
}

void TfeedbackForm::ComboBox1Change()
{
    // A running approach judges Z by the loop it began with.
    if (form_.MotionBusy && form_.MotionBusy()) {
        const QSignalBlocker block(comboBox1_);
        // The blocker keeps this reset from calling the handler again.
        comboBox1_->setCurrentIndex(MicroscopeState.FeedbackMode.load() + 1);
        ShowMessage(MsgKind::Information, MotionUnderWayText);
        return;
    }
    // Both pages are hidden first and shown again only for the PLL mode.
    SetPageVisible("AmplPage", false);
    SetPageVisible("FreqPage", false);
    // currentIndex is -1 when nothing is selected; the max turns that into the blank entry 0.
    const int i = std::max(0, comboBox1_->currentIndex());
    const int mode = i - 1;
    const int address = MicroscopeState.FeedbackSets[static_cast<size_t>(FeedbackSetIndex(mode))].InputAddr;
    memo1_->setPlainText(FeedbackFormulaLines(i, address).join('\n'));
    if (mode == FeedbackNcAFMPLL) {
        SetPageVisible("AmplPage", true);
        SetPageVisible("FreqPage", true);
    }
    MicroscopeState.FeedbackMode = mode;
    if (MainIni)
        MainIni->WriteInteger(Section, "Feedback", mode);
    const TLockInBox box = LockInBoxFor(mode, MainIni && MainIni->ReadBool(Section, "enableLockin", false));
    const bool wasChecked = checkBox2_->isChecked();
    checkBox2_->setEnabled(box.Enabled);
    checkBox2_->setChecked(box.Checked);
    // A box the mode ticks or clears does all a click on it does (the
    // excitation and the resonance window): a dynamic mode without its drive
    // has no signal to hold.
    if (box.Checked != wasChecked)
        CheckBox2Click();
    if (scanPara_)
        scanPara_->ShowFeedbackParams();
    // The mode stays chosen whatever the sending does. Its own bias goes to
    // the output with the record, so the bias shown is the bias applied and
    // the loop's polarity follows the bias the tip really has.
    try {
        float bias = 0.0f;
        {
            // The set's bias is read under the feedback lock so it is not read while another
            // thread writes it.
            std::lock_guard lock(form_.FeedbackState.Mutex);
            bias = MicroscopeState.FeedbackSets[static_cast<size_t>(FeedbackSetIndex(mode))].Bias;
        }
        form_.SetBias(bias);
        if (scanPara_) {
            scanPara_->ShowFeedbackParams();
            scanPara_->ClearFeedbackEditMarks();
            scanPara_->StoreKeptFeedbackSet();
        }
        // The loop, if closed, now runs another way: Z is watched.
        if (form_.LoopChanged)
            form_.LoopChanged();
    } catch (...) {
    }
}

void TfeedbackForm::CheckBox1Click()
{
    // A hidden Kelvin box is forced off, so the Kelvin loop cannot stay on unseen.
    if (LockInButtonVisible && !LockInButtonVisible())
        checkBox1_->setChecked(false);
    const bool on = checkBox1_->isChecked();
    if (MainIni)
        MainIni->WriteBool(Section, "KelvinFeedback", on);
    SetPageVisible("KelvinPage", on);
    if (scanPara_)
        scanPara_->CheckBox1Click();
    // Turning Kelvin off zeroes its gain and switch, sends the feedback record, and lets the scan
    // form resend its edit as if Enter was pressed.
    if (!on) {
        MicroscopeState.KelvinKi = 0;
        MicroscopeState.KelvinOn = 0;
        form_.UpdateFeedback();
        if (scanPara_)
            scanPara_->Edit2KeyPress(EditKey::Enter);
    }
}

void TfeedbackForm::CheckBox2Click()
{
    const int mode = MicroscopeState.FeedbackMode.load();
    const bool on = checkBox2_->isChecked();
    // Only modes below FeedbackNcAFMR save the choice; the higher modes set the box themselves and
    // never read it back.
    if (mode < FeedbackNcAFMR && MainIni)
        MainIni->WriteBool(Section, "enableLockin", on);
    ApplyLockIn(mode, on);
    if (ShowResonanceWindow)
        ShowResonanceWindow(on);
}

void TfeedbackForm::ApplyLockIn(int mode, bool on)
{
    MicroscopeState.LockInOn = LockInOnAfter(MicroscopeState.LockInOn.load(), mode, on);
    // The drive amplitude comes from the "dnc" section when on. It is 0 when off or when there is
    // no ini file.
    form_.SetDriveAmplitude(on && MainIni ? MainIni->ReadFloat("dnc", "Ampl", 0.0) : 0.0);
}

void TfeedbackForm::CheckBox3Click()
{
    if (fast_)
        fast_->CorrectZ = checkBox3_->isChecked();
    if (MainIni)
        MainIni->WriteBool(Section, "CorrectZ", checkBox3_->isChecked());
}

void TfeedbackForm::Edit1KeyPress()
{
    double k = 0;
    // On a bad number the previous spring constant stays in use.
    if (!ParseNumber(edit1_->text(), k)) {
        edit1_->MarkRefused();
        return;
    }
    CantileverParams.SpringConstant = k;
    edit1_->MarkAccepted();
}

} // namespace qvt
