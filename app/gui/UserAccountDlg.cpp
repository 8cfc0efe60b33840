/*
 * Builds the sign-in dialog on a WindowSkin, which sizes, shapes and paints it, then puts two
 * edits and three picture buttons on the layout rectangles and centres the dialog. Signing in, by
 * button or Return/Enter, emits signInRequested with the typed values and then accepts. The close
 * button rejects, and the register button only forwards its click as a signal.
 */
#include "app/gui/UserAccountDlg.h"

#include "app/NoticeTexts.h"
#include "app/gui/ImageButton.h"
#include "app/gui/Skin.h"
#include "app/gui/SkinLayout.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>

namespace app::gui {

namespace {

void place(QWidget* widget, const layout::Rect& at)
{
    widget->setGeometry(at.x, at.y, at.width, at.height);
}

} // namespace

// Members are built in declaration order, so skin_ exists and has sized the dialog before
// addButton() places any button on it.
UserAccountDlg::UserAccountDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , skin_(*this, SkinBitmap::SignInShape, SkinBitmap::SignInBackground)
    , userName_(new QLineEdit(this))
    , password_(new QLineEdit(this))
    , signIn_(skin_.addButton("signInButton", SkinBitmap::SignIn, SkinBitmap::SignInHover, layout::kSignInButton))
    , register_(
          skin_.addButton("registerButton", SkinBitmap::Register, SkinBitmap::RegisterHover, layout::kRegisterButton))
    // the close button has no hover picture, only the hand cursor
    , close_(skin_.addButton("closeButton", SkinBitmap::Close, std::nullopt, layout::kAccountCloseButton))
{
    setObjectName(QStringLiteral("signInWindow"));
    setWindowTitle(QString::fromLatin1(kProgramTitle.data(), qsizetype(kProgramTitle.size())));
    setWindowIcon(applicationIcon());
    setModal(true);

    userName_->setObjectName(QStringLiteral("userNameEdit"));
    password_->setObjectName(QStringLiteral("passwordEdit"));
    // The password edit shows placeholder characters instead of the typed text.
    password_->setEchoMode(QLineEdit::Password);
    place(userName_, layout::kUserNameEdit);
    place(password_, layout::kPasswordEdit);
    setTabOrder(userName_, password_);
    // The user name edit takes the keyboard when the dialog opens.
    userName_->setFocus();

    connect(signIn_, &ImageButton::clicked, this, &UserAccountDlg::signIn);
    connect(register_, &ImageButton::clicked, this, &UserAccountDlg::registerRequested);
    // reject() makes exec() return Rejected.
    connect(close_, &ImageButton::clicked, this, &UserAccountDlg::reject);

    // Centres the dialog: on a 1920x1040 available area the centre is (959,519) and the dialog's
    // rect centre is (319,134), so it moves to (640,385). Without a primary screen it stays where
    // Qt puts it.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

UserAccountDlg::~UserAccountDlg() = default;

void UserAccountDlg::setUserName(const QString& userName)
{
    userName_->setText(userName);
}

void UserAccountDlg::setPassword(const QString& password)
{
    password_->setText(password);
}

QString UserAccountDlg::userName() const
{
    return userName_->text();
}

QString UserAccountDlg::password() const
{
    return password_->text();
}

void UserAccountDlg::signIn()
{
    // Emitted before accept(), so receivers read the values while the dialog is still open.
    Q_EMIT signInRequested(userName_->text(), password_->text());
    accept();
}

void UserAccountDlg::keyPressEvent(QKeyEvent* event)
{
    // Sign in is the default command; Escape falls through and rejects.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // The key is consumed, and QDialog's own handling is skipped for it.
        event->accept();
        signIn();
        return;
    }
    // Every other key, Escape among them, gets QDialog's usual handling.
    QDialog::keyPressEvent(event);
}

} // namespace app::gui
