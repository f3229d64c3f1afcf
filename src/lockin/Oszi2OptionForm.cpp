/*
 * Presents the save and display options of the oscilloscope window TOszi2Form and keeps them in
 * the settings file, under the section "osziopt" with the long-term keys under "Osziopt". The
 * constructor builds the controls and connects the option controls, directly or through
 * CheckBox1Click and LongTermEditEnter, to UseOsziOptClick. UseOsziOptClick writes every key,
 * shows or hides the number and comment rows, asks the oscilloscope to allocate its long-term
 * buffer and has it process its frame again. FormCreate must run once MainIni exists: it loads the
 * controls, then sets created_, and UseOsziOptClick writes nothing until that flag is set.
 * FormDestroy stores only the window position, because every other key is already written when it
 * changes.
 */
#include "lockin/Oszi2OptionForm.h"

#include "core/IniFile.h"
#include "core/SharedState.h"
#include "lockin/Oszi2Form.h"
#include "lockin/OsziFrame.h"
#include "platform/FileDialogs.h"
#include "widgets/DelimiterBox.h"
#include "widgets/SteadyLayout.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qvt {

// Set by the constructor and cleared by the destructor, but only while it still points to that
// instance; a second window would replace it here.
TOszi2OptionForm* Oszi2OptionForm = nullptr;

namespace {
// Most keys live in Section; the long-term enable flag and point count are always read and written
// under LongTermSection, so the two spellings must stay as they are.
const char* const Section = "osziopt";
const char* const LongTermSection = "Osziopt";

// The number and the comment come and go with their boxes: each sits in a
// row of its own that keeps its room, so the rows below stay where they are
// (a form's row closes up around a hidden widget).
QWidget* Steady(QWidget* widget)
{
    auto* holder = new QWidget(widget->parentWidget());
    auto* box = new QVBoxLayout(holder);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(widget);
    KeepPlaceWhenHidden(widget);
    return holder;
}

// Stored inside double quotes, as the reader strips one pair.
QString Quoted(const QString& text)
{
    // For example, the text run 1 is stored as "run 1" with the quotes included, and the reader
    // removes that pair again when the value is loaded.
    return '"' + text + '"';
}
} // namespace

TOszi2OptionForm::TOszi2OptionForm(TOszi2Form& oszi, QWidget* parent) : QWidget(parent, Qt::Window), oszi_(oszi)
{
    // Published before any control exists, so other code that reaches the form through the global
    // pointer during construction sees a form without its controls.
    Oszi2OptionForm = this;
    setObjectName("Oszi2OptionForm");
    setWindowTitle("Oszi-Options");
    auto* form = new QFormLayout(this);
    // Makes a check box whose clicked signal, sent only by a user click and not by setChecked,
    // stores every option. It returns the box so that a form row can be built in one expression.
    auto check = [this](QCheckBox*& box, const char* name, const char* caption) {
        box = new QCheckBox(caption, this);
        box->setObjectName(name);
        connect(box, &QCheckBox::clicked, this, [this] { UseOsziOptClick(); });
        return box;
    };
    auto* nameRow = new QHBoxLayout;
    EditFileName = new QLineEdit(this);
    EditFileName->setObjectName("EditFileName");
    BrowseButton = new QPushButton("...", this);
    BrowseButton->setObjectName("BrowseButton");
    nameRow->addWidget(EditFileName);
    nameRow->addWidget(BrowseButton);
    form->addRow("file name", nameRow);
    EditExtension = new QLineEdit(this);
    EditExtension->setObjectName("EditExtension");
    form->addRow("extension", EditExtension);
    ComboBoxDelimiter = new QComboBox(this);
    ComboBoxDelimiter->setObjectName("ComboBoxDelimiter");
    // The stored DelimiterSave value is the item index written by UseOsziOptClick, so inserting or
    // reordering items changes what saved settings mean.
    ComboBoxDelimiter->addItems({"none", "TAB", "space", ",", "."});
    RefuseDecimalPoint(ComboBoxDelimiter);
    form->addRow("delimiter", ComboBoxDelimiter);
    // The next number and the comment stand beside their boxes, and the
    // boxes two by two: the window fits beside those used with it.
    Label4 = new QLabel(this);
    Label4->setObjectName("Label4");
    // The number label sits in a Steady holder so that its row keeps its height when
    // UseOsziOptClick hides it for an unchecked "save numbered".
    form->addRow(check(CheckBoxNumbered, "CheckBoxNumbered", "save numbered"), Steady(Label4));
    EditComment = new QLineEdit(this);
    EditComment->setObjectName("EditComment");
    form->addRow(check(CheckBoxComment, "CheckBoxComment", "comment each file"), Steady(EditComment));
    form->addRow(check(HeaderCheckBox, "HeaderCheckBox", "save header"), check(xAxisCheck, "xAxisCheck", "x-axis"));
    form->addRow(check(CheckBoxVectors, "CheckBoxVectors", "Draw Lines"), check(CheckBoxFFT, "CheckBoxFFT", "FFT in dB"));
    form->addRow(check(AquFrameCheckBox, "AquFrameCheckBox", "Stop after full frame"));
    CheckBox1 = new QCheckBox("Long term data", this);
    CheckBox1->setObjectName("CheckBox1");
    connect(CheckBox1, &QCheckBox::clicked, this, [this] { CheckBox1Click(); });
    LongTermEdit = new QLineEdit(this);
    LongTermEdit->setObjectName("LongTermEdit");
    form->addRow(CheckBox1, LongTermEdit);
    // Silver marks a count that has been typed but not yet applied; LongTermEditEnter clears the
    // marking or turns it red when Return is pressed.
    connect(LongTermEdit, &QLineEdit::textEdited, this, [this] { LongTermEdit->setStyleSheet("background: silver"); });
    connect(LongTermEdit, &QLineEdit::returnPressed, this, [this] { LongTermEditEnter(); });
    // activated fires only on a user choice, and textEdited only on typing, so the setCurrentIndex
    // and setText calls in FormCreate trigger no writes.
    connect(ComboBoxDelimiter, &QComboBox::activated, this, [this] { UseOsziOptClick(); });
    connect(EditFileName, &QLineEdit::textEdited, this, [this] { UseOsziOptClick(); });
    connect(EditExtension, &QLineEdit::textEdited, this, [this] { UseOsziOptClick(); });
    connect(EditComment, &QLineEdit::textEdited, this, [this] { UseOsziOptClick(); });
    connect(BrowseButton, &QPushButton::clicked, this, [this] { BrowseButtonClick(); });
    // Every choice is kept as it is made: closing is all there is to do.
    CloseButton = new QPushButton("Close", this);
    CloseButton->setObjectName("CloseButton");
    form->addRow(CloseButton);
    connect(CloseButton, &QPushButton::clicked, this, &QWidget::close);
}

void TOszi2OptionForm::keyPressEvent(QKeyEvent* event)
{
    // Esc closes the window like the Close button does; every other key goes on to the base
    // handler.
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

TOszi2OptionForm::~TOszi2OptionForm()
{
    // Cleared only when it still names this instance, so destroying an older window does not
    // unpublish a newer one.
    if (Oszi2OptionForm == this)
        Oszi2OptionForm = nullptr;
}

void TOszi2OptionForm::FormCreate()
{
    // Without a settings file the controls keep their empty defaults and created_ stays false, so
    // UseOsziOptClick never writes anything from this form.
    if (MainIni == nullptr)
        return;
    TQVTIniFile& ini = *MainIni;
    move(ini.ReadFormPosLeft(Section, 10), ini.ReadInteger(Section, "FormPosTop", 1));
    // With no stored name the default is the program's data folder plus "noname", as
    // DefaultSaveName builds it.
    EditFileName->setText(ini.ReadString(Section, "SaveName", DefaultSaveName()));
    EditExtension->setText(ini.ReadString(Section, "SaveExt", "dat"));
    // DelimiterItem turns the stored number into an item of the box; on the way back the raw
    // current index is written.
    ComboBoxDelimiter->setCurrentIndex(DelimiterItem(ini.ReadInteger(Section, "DelimiterSave", 0)));
    CheckBoxNumbered->setChecked(ini.ReadBool(Section, "SaveNumbered", false));
    HeaderCheckBox->setChecked(ini.ReadBool(Section, "SaveHeader", false));
    CheckBoxComment->setChecked(ini.ReadBool(Section, "SaveComment", false));
    EditComment->setText(ini.ReadString(Section, "Comment", ""));
    xAxisCheck->setChecked(ini.ReadBool(Section, "xAxis", true));
    AquFrameCheckBox->setChecked(ini.ReadBool(Section, "AcqFrame", false));
    CheckBoxVectors->setChecked(ini.ReadBool(Section, "vector", true));
    CheckBoxFFT->setChecked(ini.ReadBool(Section, "logFFT", false));
    CheckBox1->setChecked(ini.ReadBool(LongTermSection, "LongTermEnable", false));
    LongTermEdit->setText(ini.ReadString(LongTermSection, "LongTermDataPoints", "10000"));
    // Set only after every control is loaded, and before the two calls below, so that they do
    // store the options.
    created_ = true;
    // A valid stored count is written back and triggers UseOsziOptClick. CheckBox1Click then
    // enables or disables the edit and runs UseOsziOptClick again, so a valid count leads to two
    // passes. An invalid count turns the edit red and leaves only the second pass.
    LongTermEditEnter();
    CheckBox1Click();
}

void TOszi2OptionForm::FormDestroy()
{
    if (MainIni == nullptr)
        return;
    // Only the position is written here; every other key was stored when its control changed.
    MainIni->WriteInteger(Section, "FormPosLeft", x());
    MainIni->WriteInteger(Section, "FormPosTop", y());
}

void TOszi2OptionForm::UseOsziOptClick()
{
    // Also reached from signals while FormCreate is still loading, and then returns without
    // effect.
    if (!created_ || MainIni == nullptr)
        return;
    TQVTIniFile& ini = *MainIni;
    ini.WriteString(Section, "SaveName", Quoted(EditFileName->text()));
    ini.WriteString(Section, "SaveExt", Quoted(EditExtension->text()));
    ini.WriteInteger(Section, "DelimiterSave", ComboBoxDelimiter->currentIndex());
    ini.WriteBool(Section, "SaveNumbered", CheckBoxNumbered->isChecked());
    ini.WriteBool(Section, "SaveHeader", HeaderCheckBox->isChecked());
    ini.WriteBool(Section, "SaveComment", CheckBoxComment->isChecked());
    ini.WriteString(Section, "Comment", Quoted(EditComment->text()));
    ini.WriteBool(Section, "xAxis", xAxisCheck->isChecked());
    ini.WriteBool(Section, "AcqFrame", AquFrameCheckBox->isChecked());
    ini.WriteBool(Section, "vector", CheckBoxVectors->isChecked());
    // A hidden FFT box stores false whatever its check state.
    ini.WriteBool(Section, "logFFT", !CheckBoxFFT->isHidden() && CheckBoxFFT->isChecked());
    ini.WriteBool(LongTermSection, "LongTermEnable", CheckBox1->isChecked());
    Label4->setVisible(CheckBoxNumbered->isChecked());
    // NextNumber is read from the same section for display only; nothing in this form writes it.
    Label4->setText("next nr.:" + QString::number(ini.ReadInteger(Section, "NextNumber", 0)));
    EditComment->setVisible(CheckBoxComment->isChecked());
    // When the oscilloscope cannot allocate its long-term buffer, the option is switched off in
    // the check box, the edit and the settings file alike, so that a later start does not try
    // again.
    if (!oszi_.AllocLongTerm()) {
        CheckBox1->setChecked(false);
        LongTermEdit->setEnabled(false);
        ini.WriteBool(LongTermSection, "LongTermEnable", false);
    }
    // Runs last, after the options and the long-term state are stored, so the frame is processed
    // with the new settings.
    oszi_.ProcessFrame();
}

void TOszi2OptionForm::CheckBox1Click()
{
    // The point count can be edited only while long-term recording is on.
    LongTermEdit->setEnabled(CheckBox1->isChecked());
    if (created_ && MainIni != nullptr)
        MainIni->WriteBool(LongTermSection, "LongTermEnable", CheckBox1->isChecked());
    UseOsziOptClick();
}

void TOszi2OptionForm::LongTermEditEnter()
{
    bool ok = false;
    // Leading and trailing spaces are ignored: " 5000 " gives 5000. Text such as "abc", "1" or "0"
    // turns the edit red, stores nothing and leaves the long-term buffer as it is.
    const qlonglong n = LongTermEdit->text().trimmed().toLongLong(&ok);
    if (!ok || n < 2) {
        LongTermEdit->setStyleSheet("background: red");
        return;
    }
    // An empty style sheet removes the silver "edited" or red "invalid" marking.
    LongTermEdit->setStyleSheet({});
    if (MainIni != nullptr)
        MainIni->WriteString(LongTermSection, "LongTermDataPoints", QString::number(n));
    UseOsziOptClick();
}

void TOszi2OptionForm::BrowseButtonClick()
{
    const QString ext = EditExtension->text();
    // For example, the name data/run with extension dat gives the start name data/run.dat and the
    // filter *.dat; an empty extension gives the start name alone.
    const QString start = EditFileName->text() + (ext.isEmpty() ? QString() : "." + ext);
    const QString name = GetSaveFileName(this, {}, start, "*." + ext);
    // An empty result means the dialog was cancelled, and both fields stay unchanged.
    if (name.isEmpty())
        return;
    const QFileInfo info(name);
    // A chosen /x/a.b.csv is split into the extension csv and the name /x/a.b, because
    // completeBaseName keeps everything before the last dot. A name without a suffix replaces only
    // the name and keeps the old extension.
    if (!info.suffix().isEmpty()) {
        EditExtension->setText(info.suffix());
        EditFileName->setText(info.path() + "/" + info.completeBaseName());
    } else {
        EditFileName->setText(name);
    }
    UseOsziOptClick();
}

} // namespace qvt
