#pragma once
// The pictures of the two skinned windows and the application icon, by role.
// The enumerator values are the pictures' historical resource numbers, so a
// role can be named either way. Qt-free: the skin generator writes the files
// under these names and the windows load them from the ":/skin/" resources.

#include <array>
#include <string_view>

namespace app::gui {

enum class SkinBitmap {
    AppIcon = 159,
    MainShape = 167,
    MainBackground = 169,
    Close = 170, // also the sign-in dialog's close button
    CloseHover = 171,
    Minimise = 172,
    MinimiseHover = 173,
    Help = 174,
    HelpHover = 176,
    Account = 178,
    SignInBackground = 183,
    SignInShape = 184,
    Register = 192,
    RegisterHover = 193,
    SignIn = 194,
    SignInHover = 196,
};

inline constexpr std::array kAllSkinBitmaps {
    SkinBitmap::AppIcon,
    SkinBitmap::MainShape,
    SkinBitmap::MainBackground,
    SkinBitmap::Close,
    SkinBitmap::CloseHover,
    SkinBitmap::Minimise,
    SkinBitmap::MinimiseHover,
    SkinBitmap::Help,
    SkinBitmap::HelpHover,
    SkinBitmap::Account,
    SkinBitmap::SignInBackground,
    SkinBitmap::SignInShape,
    SkinBitmap::Register,
    SkinBitmap::RegisterHover,
    SkinBitmap::SignIn,
    SkinBitmap::SignInHover,
};

// The picture's file name (PNG), also its name under ":/skin/".
constexpr std::string_view skinFileName(SkinBitmap bitmap)
{
    switch (bitmap) {
    case SkinBitmap::AppIcon:
        return "app-icon.png";
    case SkinBitmap::MainShape:
        return "main-shape.png";
    case SkinBitmap::MainBackground:
        return "main-background.png";
    case SkinBitmap::Close:
        return "close.png";
    case SkinBitmap::CloseHover:
        return "close-hover.png";
    case SkinBitmap::Minimise:
        return "minimise.png";
    case SkinBitmap::MinimiseHover:
        return "minimise-hover.png";
    case SkinBitmap::Help:
        return "help.png";
    case SkinBitmap::HelpHover:
        return "help-hover.png";
    case SkinBitmap::Account:
        return "account.png";
    case SkinBitmap::SignInBackground:
        return "sign-in-background.png";
    case SkinBitmap::SignInShape:
        return "sign-in-shape.png";
    case SkinBitmap::Register:
        return "register.png";
    case SkinBitmap::RegisterHover:
        return "register-hover.png";
    case SkinBitmap::SignIn:
        return "sign-in.png";
    case SkinBitmap::SignInHover:
        return "sign-in-hover.png";
    }
    return {};
}

} // namespace app::gui
