#ifndef ABOUTDIALOG_H
#define ABOUTDIALOG_H

#include <QDialog>

class QEvent;
class QPaintEvent;
class Ui_AboutDialog;

// The about box: two logos painted from the embedded resources, the credits
// paragraph, a date line and an "Ok" button.
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);
    ~AboutDialog() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private slots:
    void on_btnOk_clicked();

private:
    // The form's places while the texts fit them with the dialog's font;
    // otherwise laid out to the texts. Either way of fixed size.
    void fitToFont();

    Ui_AboutDialog* ui;
};

#endif
