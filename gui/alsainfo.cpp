/*
 * Prints the settings of two sound devices as lines of text in a dialog. SetAlsaInfo writes a
 * heading for each record and hands the record to setInfo, which appends to the same text edit, so
 * the order of the calls is the order on screen. Text already there stays, so a second call adds
 * its report below the first.
 */
#include "alsainfo.h"

#include <QEvent>
#include <QTextCursor>

#include "ui_alsainfo.h"

AlsaInfo::AlsaInfo(QWidget* parent) : QDialog(parent), ui(new Ui_AlsaInfo)
{
    ui->setupUi(this);
}

AlsaInfo::~AlsaInfo()
{
    // The ui object is no QObject child, so it is deleted by hand; the widgets it points to belong
    // to the dialog.
    delete ui;
}

void AlsaInfo::SetAlsaInfo(SAlsaInfo playback, SAlsaInfo capture)
{
    ui->textEdit->append(QStringLiteral("***********PLAYBACK**********"));
    setInfo(playback);
    ui->textEdit->append(QStringLiteral("***********CAPTURE**********"));
    setInfo(capture);

    // Appending can leave the view at the end; moving the cursor brings it back to the top.
    // textCursor() returns a copy, so it has to be set again.
    QTextCursor cursor = ui->textEdit->textCursor();
    cursor.movePosition(QTextCursor::Start);
    ui->textEdit->setTextCursor(cursor);
}

void AlsaInfo::setInfo(SAlsaInfo info)
{
    QTextEdit* te = ui->textEdit;
    te->append(QStringLiteral("Open device: ") + QString::fromLatin1(info.deviceName.c_str()));
    te->append(QStringLiteral("Sample format: ") + QString::fromLatin1(info.sampleFormat.c_str()));
    te->append(QStringLiteral("Channels: ") + QString::number(info.channels));
    te->append(QStringLiteral("Rate: ") + QString::number(info.rate));
    te->append(QStringLiteral("Frame bytes: ") + QString::number(info.frameBytes));
    te->append(QStringLiteral("Period frames: ") + QString::number(info.periodFrames));
    te->append(QStringLiteral("Period bytes: ") + QString::number(info.periodBytes));
    te->append(QStringLiteral("Period time [us]: ") + QString::number(info.periodTimeUs));
    te->append(QStringLiteral("Buffer frames: ") + QString::number(info.bufferFrames));
    te->append(QStringLiteral("Buffer bytes: ") + QString::number(info.bufferBytes));
    te->append(QStringLiteral("Buffer time [us]: ") + QString::number(info.bufferTimeUs));
    te->append(QStringLiteral("Threshold frames: ") + QString::number(info.thresholdFrames));
}

void AlsaInfo::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}
