/*
 * Polls three device channels every 100 ms and shows them as a coloured dot on a picture of white
 * rings and a cross, with optional value labels. The options dialog writes "ShowValues" and "Gain"
 * to the ini and then calls ApplyOptions, which reads them back, so the ini is the only place
 * those two options live. FormCreate loads the window position and the channel numbers, and
 * FormDestroy saves them again. Each tick, daten reads the registers, hands them to model_.Tick,
 * and paints what the tick returns: an erase, a new dot, and sometimes a chord or a fresh
 * background.
 */
#include "motion/CrosshairsForm.h"

#include "core/IniFile.h"
#include "core/NumberText.h"
#include "core/SharedState.h"
#include "device/ChannelTable.h"
#include "device/InOutForm.h"
#include "widgets/OnScreen.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QRadioButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace qvt {

TCrosshairsForm* CrosshairsForm = nullptr;
TCrosshairsOptionForm* CrosshairsOptionForm = nullptr;

namespace {

const char* const Section = "Crosshairs";
const char* const OptSection = "CrosshairsOpt";
constexpr int TimerMs = 100;
constexpr int HeightWithValues = 378;
constexpr int HeightWithoutValues = 336;

const TIOScale& ScaleOf(int channel)
{
    // A channel number that is not valid falls back to the first ADC slot, so a bad ini value
    // still indexes a real ChannelTable entry.
    const int slot = IsValidChannelIndex(channel) ? SlotOfChannelIndex(channel) : FirstAdcSlot;
    return ChannelTable[static_cast<size_t>(slot)];
}

QString ValueText(double v)
{
    return FixedPointText(v, 6, 0);
}

} // namespace

// ---- options ------------------------------------------------------------------------------

TCrosshairsOptionForm::TCrosshairsOptionForm(TCrosshairsForm& owner)
    : QDialog(&owner, Qt::Tool | Qt::WindowStaysOnTopHint), owner_(owner)
{
    // The global points at the newest dialog; the destructor clears it only if it still points
    // here.
    CrosshairsOptionForm = this;
    setWindowTitle("Crosshairs Options");
    auto* layout = new QVBoxLayout(this);
    showVals_ = new QCheckBox("Show values", this);
    showVals_->setObjectName("ShowValsCheckbox");
    layout->addWidget(showVals_);
    auto* group = new QGroupBox(" Gain ", this);
    group->setObjectName("RadioGroup1");
    auto* gl = new QVBoxLayout(group);
    auto* buttons = new QButtonGroup(this);
    const char* const items[] = {"* 1", "* 10", "* 100", "Auto"};
    // The button ids 0 to 3 are the stored "Gain" value, so the ini value checks its radio
    // directly and idClicked writes the id back unchanged.
    for (int i = 0; i < 4; ++i) {
        gains_[static_cast<size_t>(i)] = new QRadioButton(items[i], group);
        gl->addWidget(gains_[static_cast<size_t>(i)]);
        buttons->addButton(gains_[static_cast<size_t>(i)], i);
    }
    layout->addWidget(group);
    if (MainIni != nullptr) {
        showVals_->setChecked(MainIni->ReadBool(OptSection, "ShowValues", true));
        const int gain = MainIni->ReadInteger(OptSection, "Gain", 0);
        // A stored gain outside 0..3 leaves every radio unchecked, yet ApplyOptions still passes
        // that value to model_.ApplyGain.
        if (gain >= 0 && gain < 4)
            gains_[static_cast<size_t>(gain)]->setChecked(true);
        move(MainIni->ReadFormPosLeft(OptSection, 10), MainIni->ReadInteger(OptSection, "FormPosTop", 10));
    }
    // The ini is written before ApplyOptions because ApplyOptions reads the option back from the
    // ini; in the other order the display would trail the click by one change.
    connect(showVals_, &QCheckBox::clicked, this, [this](bool on) {
        if (MainIni != nullptr)
            MainIni->WriteBool(OptSection, "ShowValues", on);
        owner_.ApplyOptions();
    });
    connect(buttons, &QButtonGroup::idClicked, this, [this](int id) {
        if (MainIni != nullptr)
            MainIni->WriteInteger(OptSection, "Gain", id);
        owner_.ApplyOptions();
    });
}

TCrosshairsOptionForm::~TCrosshairsOptionForm()
{
    // The dialog's position is saved only when it is destroyed, not when it is hidden.
    if (MainIni != nullptr) {
        MainIni->WriteInteger(OptSection, "FormPosLeft", x());
        MainIni->WriteInteger(OptSection, "FormPosTop", y());
    }
    if (CrosshairsOptionForm == this)
        CrosshairsOptionForm = nullptr;
}

// ---- the display --------------------------------------------------------------------------

TCrosshairsForm::TCrosshairsForm(TInOutForm& link, QWidget* parent) : QWidget(parent), link_(link)
{
    CrosshairsForm = this;
    setWindowTitle("Crosshairs");
    setObjectName("CrosshairsForm");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    // The picture, the values and the buttons fit the window's two heights.
    layout->setSpacing(2);
    imageLabel_ = new QLabel(this);
    imageLabel_->setObjectName("Image1");
    imageLabel_->setFixedSize(AlignmentImageSize, AlignmentImageSize);
    layout->addWidget(imageLabel_);

    valuesPanel_ = new QWidget(this);
    valuesPanel_->setObjectName("ValuesPanel");
    auto* vl = new QHBoxLayout(valuesPanel_);
    vl->setContentsMargins(0, 0, 0, 0);
    // Value labels are named Label4 upward and unit labels Label7 upward, one pair for each of x,
    // y and z.
    for (size_t i = 0; i < values_.size(); ++i) {
        values_[i] = new QLabel("0", valuesPanel_);
        values_[i]->setObjectName(QString("Label%1").arg(4 + i));
        units_[i] = new QLabel(valuesPanel_);
        units_[i]->setObjectName(QString("Label%1").arg(7 + i));
        vl->addWidget(values_[i]);
        vl->addSpacing(3);
        vl->addWidget(units_[i]);
        vl->addStretch();
    }
    layout->addWidget(valuesPanel_);
    // Room left over goes between the values and the buttons: the picture stays where it is.
    layout->addStretch();

    auto* bar = new QHBoxLayout;
    laserButton_ = new QToolButton(this);
    laserButton_->setObjectName("LaserButton");
    laserButton_->setToolTip("Laser");
    laserButton_->setText("Laser");
    laserButton_->setCheckable(true);
    connect(laserButton_, &QToolButton::clicked, this, [this] { LaserButtonClick(); });
    auto* optBtn = new QToolButton(this);
    optBtn->setObjectName("CrosshairsOptBtn");
    optBtn->setToolTip("Options");
    optBtn->setText("...");
    auto* esc = new QToolButton(this);
    esc->setObjectName("Beenden");
    esc->setText("ESC");
    connect(esc, &QToolButton::clicked, this, [this] { close(); });
    bar->addWidget(laserButton_);
    bar->addWidget(optBtn);
    bar->addStretch();
    bar->addWidget(esc);
    layout->addLayout(bar);

    // The fixed width is the picture plus the left and right margins of 2 each.
    setFixedWidth(AlignmentImageSize + 4);
    options_ = new TCrosshairsOptionForm(*this);
    CloseAlongWith(this, options_);
    connect(optBtn, &QToolButton::clicked, this, [this] {
        options_->show();
        options_->raise();
    });

    timer_ = new QTimer(this);
    timer_->setInterval(TimerMs);
    connect(timer_, &QTimer::timeout, this, [this] { daten(); });

    // The picture starts as the window colour with the rings and cross; FormCreate paints it again
    // the same way.
    image_ = QImage(AlignmentImageSize, AlignmentImageSize, QImage::Format_RGB32);
    image_.fill(Face());
    DisplayBackground();
}

TCrosshairsForm::~TCrosshairsForm()
{
    if (CrosshairsForm == this)
        CrosshairsForm = nullptr;
}

QColor TCrosshairsForm::Face() const
{
    return palette().color(QPalette::Window);
}

void TCrosshairsForm::FormCreate()
{
    // FormDestroy checks created_, so it saves nothing and leaves the laser alone if FormCreate
    // never ran, and a second call does nothing.
    created_ = true;
    if (MainIni != nullptr) {
        move(MainIni->ReadFormPosLeft(Section, 10), MainIni->ReadInteger(Section, "FormPosTop", 1));
        ChannelX = MainIni->ReadInteger(Section, "ChannelX", 2);
        ChannelY = MainIni->ReadInteger(Section, "ChannelY", 3);
        ChannelZ = MainIni->ReadInteger(Section, "ChannelZ", 4);
    }
    image_.fill(Face());
    DisplayBackground();
    ShowPicture();
    UpdateChannelLabels();
    ApplyOptions();
    ShowLaserState();
    if (UserIni != nullptr && UserIni->ReadBool("Main", "Crosshairsbutton", false))
        show();
}

void TCrosshairsForm::FormDestroy()
{
    // The poll stops even when FormCreate never ran.
    timer_->stop();
    if (!created_)
        return;
    created_ = false;
    // The laser is switched off before the ini check, so it goes off even with no ini.
    if (SetLaser)
        SetLaser(false);
    if (MainIni == nullptr)
        return;
    MainIni->WriteInteger(Section, "FormPosLeft", x());
    MainIni->WriteInteger(Section, "FormPosTop", y());
    MainIni->WriteInteger(Section, "ChannelX", ChannelX);
    MainIni->WriteInteger(Section, "ChannelY", ChannelY);
    MainIni->WriteInteger(Section, "ChannelZ", ChannelZ);
}

void TCrosshairsForm::ApplyOptions()
{
    // With no ini the values are shown and the gain is 0, the same as the dialog's defaults.
    const bool show = MainIni == nullptr || MainIni->ReadBool(OptSection, "ShowValues", true);
    valuesPanel_->setVisible(show);
    // Example: hiding the values shrinks the window from 378 to 336 pixels, 42 fewer; the stretch
    // above the buttons keeps the picture in place.
    setFixedHeight(show ? HeightWithValues : HeightWithoutValues);
    model_.ApplyGain(MainIni != nullptr ? MainIni->ReadInteger(OptSection, "Gain", 0) : 0);
}

void TCrosshairsForm::UpdateChannelLabels()
{
    const int channels[3] = {ChannelX, ChannelY, ChannelZ};
    for (size_t i = 0; i < 3; ++i) {
        const TIOScale& scale = ScaleOf(channels[i]);
        units_[i]->setText(scale.UnitName);
        values_[i]->setToolTip(scale.Label);
        units_[i]->setToolTip(scale.Label);
    }
}

void TCrosshairsForm::LaserButtonClick()
{
    if (SetLaser)
        SetLaser(laserButton_->isChecked());
}

void TCrosshairsForm::ShowLaserState()
{
    // daten calls this on every tick, so a laser switched elsewhere shows on the button within one
    // 100 ms period.
    if (LaserOn)
        laserButton_->setChecked(LaserOn());
}

void TCrosshairsForm::DisplayBackground()
{
    QPainter p(&image_);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, 1));
    // Bounding boxes (2,2)-(298,298), (50,50)-(250,250), (100,100)-(200,200).
    p.drawEllipse(QRect(QPoint(2, 2), QPoint(297, 297)));
    p.drawEllipse(QRect(QPoint(50, 50), QPoint(249, 249)));
    p.drawEllipse(QRect(QPoint(100, 100), QPoint(199, 199)));
    // The cross stops at 3 and 296 and so stays inside the outer ring.
    p.drawLine(3, 150, 296, 150);
    p.drawLine(150, 3, 150, 296);
}

void TCrosshairsForm::ShowPicture()
{
    imageLabel_->setPixmap(QPixmap::fromImage(image_));
}

void TCrosshairsForm::daten()
{
    ShowLaserState();
    const TIOScale& sx = ScaleOf(ChannelX);
    const TIOScale& sy = ScaleOf(ChannelY);
    const TIOScale& sz = ScaleOf(ChannelZ);
    // The raw x and y have their sign flipped where the scale's factor is negative; ToPhys and the
    // model then get the flipped value.
    double x = link_.ReadReg(sx.Address);
    double y = link_.ReadReg(sy.Address);
    // Only z's magnitude is used, so its sign never matters and it is not flipped.
    const double s = std::abs(static_cast<double>(link_.ReadReg(sz.Address)));
    if (sx.FactorNegative)
        x = -x;
    if (sy.FactorNegative)
        y = -y;
    // The labels are only updated while the values panel is visible.
    if (!valuesPanel_->isHidden()) {
        values_[0]->setText(ValueText(sx.ToPhys(x)));
        values_[1]->setText(ValueText(sy.ToPhys(y)));
        values_[2]->setText(ValueText(sz.ToPhys(s)));
    }
    // With no setpoint provider the setpoint is 0; it goes to the model in raw units of the y
    // channel, along with that channel's MaxRaw.
    const double setpoint = ContactSetpoint ? ContactSetpoint() : 0.0;
    const TAlignmentTick t = model_.Tick(x, y, s, sy.MaxRaw, sy.ToRaw(setpoint));

    QPainter p(&image_);
    p.setRenderHint(QPainter::Antialiasing, false);
    const QColor face = Face();
    p.setPen(face);
    p.setBrush(face);
    // The old dot is painted over in the window colour before the new one is drawn; the other way
    // round, an overlapping new dot would be partly wiped out.
    p.drawEllipse(QPoint(t.EraseX, t.EraseY), AlignmentDotRadius, AlignmentDotRadius);
    const QColor dot = AlignmentColourTable()[static_cast<size_t>(t.Colour)];
    p.setPen(dot);
    p.setBrush(dot);
    p.drawEllipse(QPoint(t.X, t.Y), AlignmentDotRadius, AlignmentDotRadius);
    // The old chord is erased in the window colour, then the new grey chord is drawn, both centred
    // on AlignmentCentre with their own half widths.
    if (t.ChordRedrawn) {
        p.setPen(face);
        p.drawLine(AlignmentCentre - t.OldHalfWidth, t.OldLineY, AlignmentCentre + t.OldHalfWidth, t.OldLineY);
        p.setPen(QColor(0x80, 0x80, 0x80));
        p.drawLine(AlignmentCentre - t.HalfWidth, t.LineY, AlignmentCentre + t.HalfWidth, t.LineY);
    }
    // The painter must end here because DisplayBackground opens its own painter on the same image,
    // and Qt allows only one active painter per paint device.
    p.end();
    // When the tick asks for it, the rings and cross are drawn again on top of the dot and chord.
    if (t.RedrawBackground)
        DisplayBackground();
    ShowPicture();
}

void TCrosshairsForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    ShowLaserState();
    // Showing the window starts the poll; closing it does not stop the poll.
    timer_->start();
    if (SetMainButton)
        SetMainButton(true);
}

void TCrosshairsForm::closeEvent(QCloseEvent* event)
{
    // Closing hides; the poll goes on.
    if (SetMainButton)
        SetMainButton(false);
    // Accepting the close hides the widget without deleting it, so the instance and its timer
    // remain.
    event->accept();
}

void TCrosshairsForm::keyPressEvent(QKeyEvent* event)
{
    // Escape closes the window the same way as the ESC button does.
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace qvt
