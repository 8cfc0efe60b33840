#pragma once
// UserAccountDlg: the modal sign-in window, borderless and skinned like the
// main window, kept above other windows. It holds the user name and
// password edits and three picture buttons: sign in (also Return/Enter),
// create an account, close.
//
// exec() returns QDialog::Accepted (1) when the user signed in; the close
// button, Escape or a window close end it with Rejected (0). "Create
// account" only emits registerRequested(); the dialog stays open. No
// program logic here: the owner stores the typed values and asks the
// service. GUI thread only.

#include "app/gui/WindowSkin.h"

#include <QDialog>

class QLineEdit;

namespace app::gui {

class ImageButton;

class UserAccountDlg : public QDialog {
    Q_OBJECT
public:
    explicit UserAccountDlg(QWidget* parent = nullptr);
    ~UserAccountDlg() override;

    // Pre-fill the edits (the stored account).
    void setUserName(const QString& userName);
    void setPassword(const QString& password);
    QString userName() const;
    QString password() const;

Q_SIGNALS:
    // Sign in chosen with these values; the dialog then ends with Accepted.
    void signInRequested(const QString& userName, const QString& password);
    void registerRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void signIn();

    WindowSkin skin_;
    QLineEdit* userName_; // children of this dialog
    QLineEdit* password_;
    ImageButton* signIn_;
    ImageButton* register_;
    ImageButton* close_;
};

} // namespace app::gui
