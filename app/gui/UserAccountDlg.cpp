#include "app/gui/UserAccountDlg.h"

#include "app/gui/ImageButton.h"
#include "app/gui/NoticeTexts.h"
#include "app/gui/Skin.h"
#include "app/gui/SkinLayout.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>

namespace app::gui {

namespace {

void place(QWidget* widget, const layout::Rect& at)
{
    widget->setGeometry(at.x, at.y, at.width, at.height);
}

ImageButton* makeButton(QWidget* parent, const char* name, SkinBitmap normal, QPixmap hover, const layout::Rect& at)
{
    auto* button = new ImageButton(skinPixmap(normal), std::move(hover), parent);
    button->setObjectName(QString::fromLatin1(name));
    place(button, at);
    return button;
}

} // namespace

UserAccountDlg::UserAccountDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , skin_(*this, SkinBitmap::SignInShape, SkinBitmap::SignInBackground)
    , userName_(new QLineEdit(this))
    , password_(new QLineEdit(this))
    , signIn_(makeButton(
          this, "signInButton", SkinBitmap::SignIn, skinPixmap(SkinBitmap::SignInHover), layout::kSignInButton))
    , register_(makeButton(
          this, "registerButton", SkinBitmap::Register, skinPixmap(SkinBitmap::RegisterHover), layout::kRegisterButton))
    // the close button has no hover picture, only the hand cursor
    , close_(makeButton(this, "closeButton", SkinBitmap::Close, QPixmap(), layout::kAccountCloseButton))
{
    setObjectName(QStringLiteral("signInWindow"));
    setWindowTitle(QString::fromLatin1(kProgramTitle.data(), qsizetype(kProgramTitle.size())));
    setWindowIcon(applicationIcon());
    setModal(true);

    userName_->setObjectName(QStringLiteral("userNameEdit"));
    password_->setObjectName(QStringLiteral("passwordEdit"));
    password_->setEchoMode(QLineEdit::Password);
    place(userName_, layout::kUserNameEdit);
    place(password_, layout::kPasswordEdit);
    setTabOrder(userName_, password_);
    userName_->setFocus();

    connect(signIn_, &ImageButton::clicked, this, &UserAccountDlg::signIn);
    connect(register_, &ImageButton::clicked, this, &UserAccountDlg::registerRequested);
    connect(close_, &ImageButton::clicked, this, &UserAccountDlg::reject);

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
    Q_EMIT signInRequested(userName_->text(), password_->text());
    accept();
}

void UserAccountDlg::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    skin_.paintBackground(painter);
}

void UserAccountDlg::mousePressEvent(QMouseEvent* event)
{
    skin_.mousePress(event);
}

void UserAccountDlg::mouseMoveEvent(QMouseEvent* event)
{
    skin_.mouseMove(event);
}

void UserAccountDlg::mouseReleaseEvent(QMouseEvent* event)
{
    skin_.mouseRelease(event);
}

void UserAccountDlg::keyPressEvent(QKeyEvent* event)
{
    // Sign in is the default command; Escape falls through and rejects.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        signIn();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace app::gui
