#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>

#include "widgets/tonal_palette.h"

class QQmlEngine;
class QJSEngine;

namespace kovra {

class UiHost;

// The brand's colours, named once.
inline constexpr Argb kBrandBlue = 0xFF003366;
inline constexpr Argb kBrandAmber = 0xFFFFC107;
// The two colours of the mode and send-policy pills: local / everyone can
// send, and cloud / owners can send.
inline constexpr Argb kModeGreen = 0xFF34C759;
inline constexpr Argb kModeBlue = 0xFF00A8FF;
// The cover under the app bar shows through the brand blue at this opacity.
inline constexpr double kCoverShade = 0.62;
// Transfers in the tray: the job icon and the progress bar, on a track of
// the same at 20 %; a finished transfer's dismiss button.
inline constexpr Argb kTransferAccent = 0xFFC84D00;
inline constexpr Argb kTransferTrack = 0x33C84D00;
inline constexpr Argb kSuccessGreen = 0xFF4CAF50;

// One scheme's colour roles for the views.
class ThemeColors {
    Q_GADGET
    QML_ANONYMOUS
    Q_PROPERTY(QColor primary MEMBER primary CONSTANT)
    Q_PROPERTY(QColor onPrimary MEMBER onPrimary CONSTANT)
    Q_PROPERTY(QColor primaryContainer MEMBER primaryContainer CONSTANT)
    Q_PROPERTY(QColor onPrimaryContainer MEMBER onPrimaryContainer CONSTANT)
    Q_PROPERTY(QColor inversePrimary MEMBER inversePrimary CONSTANT)
    Q_PROPERTY(QColor secondary MEMBER secondary CONSTANT)
    Q_PROPERTY(QColor onSecondary MEMBER onSecondary CONSTANT)
    Q_PROPERTY(QColor secondaryContainer MEMBER secondaryContainer CONSTANT)
    Q_PROPERTY(QColor onSecondaryContainer MEMBER onSecondaryContainer CONSTANT)
    Q_PROPERTY(QColor tertiary MEMBER tertiary CONSTANT)
    Q_PROPERTY(QColor onTertiary MEMBER onTertiary CONSTANT)
    Q_PROPERTY(QColor tertiaryContainer MEMBER tertiaryContainer CONSTANT)
    Q_PROPERTY(QColor onTertiaryContainer MEMBER onTertiaryContainer CONSTANT)
    Q_PROPERTY(QColor error MEMBER error CONSTANT)
    Q_PROPERTY(QColor onError MEMBER onError CONSTANT)
    Q_PROPERTY(QColor errorContainer MEMBER errorContainer CONSTANT)
    Q_PROPERTY(QColor onErrorContainer MEMBER onErrorContainer CONSTANT)
    Q_PROPERTY(QColor surface MEMBER surface CONSTANT)
    Q_PROPERTY(QColor onSurface MEMBER onSurface CONSTANT)
    Q_PROPERTY(QColor surfaceVariant MEMBER surfaceVariant CONSTANT)
    Q_PROPERTY(QColor onSurfaceVariant MEMBER onSurfaceVariant CONSTANT)
    Q_PROPERTY(QColor surfaceDim MEMBER surfaceDim CONSTANT)
    Q_PROPERTY(QColor surfaceBright MEMBER surfaceBright CONSTANT)
    Q_PROPERTY(QColor surfaceContainerLowest MEMBER surfaceContainerLowest CONSTANT)
    Q_PROPERTY(QColor surfaceContainerLow MEMBER surfaceContainerLow CONSTANT)
    Q_PROPERTY(QColor surfaceContainer MEMBER surfaceContainer CONSTANT)
    Q_PROPERTY(QColor surfaceContainerHigh MEMBER surfaceContainerHigh CONSTANT)
    Q_PROPERTY(QColor surfaceContainerHighest MEMBER surfaceContainerHighest CONSTANT)
    Q_PROPERTY(QColor inverseSurface MEMBER inverseSurface CONSTANT)
    Q_PROPERTY(QColor inverseOnSurface MEMBER inverseOnSurface CONSTANT)
    Q_PROPERTY(QColor outline MEMBER outline CONSTANT)
    Q_PROPERTY(QColor outlineVariant MEMBER outlineVariant CONSTANT)
    Q_PROPERTY(QColor shadow MEMBER shadow CONSTANT)
    Q_PROPERTY(QColor scrim MEMBER scrim CONSTANT)

public:
    QColor primary;
    QColor onPrimary;
    QColor primaryContainer;
    QColor onPrimaryContainer;
    QColor inversePrimary;
    QColor secondary;
    QColor onSecondary;
    QColor secondaryContainer;
    QColor onSecondaryContainer;
    QColor tertiary;
    QColor onTertiary;
    QColor tertiaryContainer;
    QColor onTertiaryContainer;
    QColor error;
    QColor onError;
    QColor errorContainer;
    QColor onErrorContainer;
    QColor surface;
    QColor onSurface;
    QColor surfaceVariant;
    QColor onSurfaceVariant;
    QColor surfaceDim;
    QColor surfaceBright;
    QColor surfaceContainerLowest;
    QColor surfaceContainerLow;
    QColor surfaceContainer;
    QColor surfaceContainerHigh;
    QColor surfaceContainerHighest;
    QColor inverseSurface;
    QColor inverseOnSurface;
    QColor outline;
    QColor outlineVariant;
    QColor shadow;
    QColor scrim;

    ThemeColors() = default;
    explicit ThemeColors(const ColorRoles& roles);
};

// What every view draws with: the light and dark colour roles made once
// from the seed, the brand colours, and the spacing, sizes and font sizes
// the views use instead of literal numbers. Font sizes follow the capped
// text scale. QML reads it as the singleton `Theme`.
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark CONSTANT)
    Q_PROPERTY(kovra::ThemeColors colors READ colors CONSTANT)
    Q_PROPERTY(kovra::ThemeColors lightColors READ lightColors CONSTANT)
    Q_PROPERTY(kovra::ThemeColors darkColors READ darkColors CONSTANT)

    Q_PROPERTY(QColor brandBlue READ brandBlue CONSTANT)
    Q_PROPERTY(QColor onBrand READ onBrand CONSTANT)
    Q_PROPERTY(QColor onBrandMuted READ onBrandMuted CONSTANT)
    Q_PROPERTY(QColor brandAmber READ brandAmber CONSTANT)
    Q_PROPERTY(double coverShade READ coverShade CONSTANT)
    Q_PROPERTY(QColor transferAccent READ transferAccent CONSTANT)
    Q_PROPERTY(QColor transferTrack READ transferTrack CONSTANT)
    Q_PROPERTY(QColor success READ success CONSTANT)

    // Spacing.
    Q_PROPERTY(int spacingXs MEMBER _spacingXs CONSTANT)
    Q_PROPERTY(int spacingS MEMBER _spacingS CONSTANT)
    Q_PROPERTY(int spacingM MEMBER _spacingM CONSTANT)
    Q_PROPERTY(int spacingL MEMBER _spacingL CONSTANT)
    Q_PROPERTY(int spacingXl MEMBER _spacingXl CONSTANT)
    // Sizes.
    Q_PROPERTY(int appBarHeight MEMBER _appBarHeight CONSTANT)
    Q_PROPERTY(int appBarSideWidth MEMBER _appBarSideWidth CONSTANT)
    Q_PROPERTY(int appBarLogo MEMBER _appBarLogo CONSTANT)
    Q_PROPERTY(int appBarLogoWithBack MEMBER _appBarLogoWithBack CONSTANT)
    Q_PROPERTY(int menuHeaderLogo MEMBER _menuHeaderLogo CONSTANT)
    Q_PROPERTY(int menuWidth MEMBER _menuWidth CONSTANT)
    Q_PROPERTY(int menuItemHeight MEMBER _menuItemHeight CONSTANT)
    Q_PROPERTY(int aboutLogo MEMBER _aboutLogo CONSTANT)
    Q_PROPERTY(int licenceLogo MEMBER _licenceLogo CONSTANT)
    // The program's own snack bar: its mark and the mark's corners.
    Q_PROPERTY(int snackBarLogo MEMBER _snackBarLogo CONSTANT)
    Q_PROPERTY(int snackBarLogoRadius MEMBER _snackBarLogoRadius CONSTANT)
    Q_PROPERTY(int fabSize MEMBER _fabSize CONSTANT)
    // Home's help button, across from its floating buttons: its distance
    // from the bottom edge (from the side edge it is spacingL).
    Q_PROPERTY(int helpFabBottomInset MEMBER _helpFabBottomInset CONSTANT)
    // The mark at the head of the update offer.
    Q_PROPERTY(int updateLogo MEMBER _updateLogo CONSTANT)
    Q_PROPERTY(int iconSize MEMBER _iconSize CONSTANT)
    Q_PROPERTY(int placeholderIconSize MEMBER _placeholderIconSize CONSTANT)
    Q_PROPERTY(int trayBottomOffset MEMBER _trayBottomOffset CONSTANT)
    Q_PROPERTY(int traySideInset MEMBER _traySideInset CONSTANT)
    Q_PROPERTY(int trayMaxHeight MEMBER _trayMaxHeight CONSTANT)
    Q_PROPERTY(int iconSizeSmall MEMBER _iconSizeSmall CONSTANT)
    Q_PROPERTY(int iconSizeLarge MEMBER _iconSizeLarge CONSTANT)
    Q_PROPERTY(int progressBarHeight MEMBER _progressBarHeight CONSTANT)
    // The ring around an outlined job icon of a tray card.
    Q_PROPERTY(int iconOutlineWidth MEMBER _iconOutlineWidth CONSTANT)
    Q_PROPERTY(int shadowOffset MEMBER _shadowOffset CONSTANT)
    Q_PROPERTY(int trayStatusGap MEMBER _trayStatusGap CONSTANT)
    Q_PROPERTY(int cornerS MEMBER _cornerS CONSTANT)
    Q_PROPERTY(int cornerM MEMBER _cornerM CONSTANT)
    Q_PROPERTY(int cornerL MEMBER _cornerL CONSTANT)
    Q_PROPERTY(int focusRingWidth MEMBER _focusRingWidth CONSTANT)
    Q_PROPERTY(int avatarSize MEMBER _avatarSize CONSTANT)
    // The on-surface colour's share in a hovered or pressed row.
    Q_PROPERTY(double hoverOpacity MEMBER _hoverOpacity CONSTANT)
    // The mode and send-policy pills: the colour's share in the fill and the border.
    Q_PROPERTY(QColor modeGreen READ modeGreen CONSTANT)
    Q_PROPERTY(QColor modeBlue READ modeBlue CONSTANT)
    Q_PROPERTY(double pillFillOpacity MEMBER _pillFillOpacity CONSTANT)
    Q_PROPERTY(double pillBorderOpacity MEMBER _pillBorderOpacity CONSTANT)
    // The pull-down refresh handle.
    Q_PROPERTY(int pullIndicatorSize MEMBER _pullIndicatorSize CONSTANT)
    Q_PROPERTY(int pullHandleWidth MEMBER _pullHandleWidth CONSTANT)
    Q_PROPERTY(int pullHandleHeight MEMBER _pullHandleHeight CONSTANT)
    Q_PROPERTY(int pullHandleGap MEMBER _pullHandleGap CONSTANT)
    // The device list: its section headers' icons, the dimmed icon of its
    // empty state, the room under its last row (for the floating buttons),
    // how far it is pulled down to refresh, and a tile's highlight under a
    // drag of files.
    Q_PROPERTY(int sectionIconSize MEMBER _sectionIconSize CONSTANT)
    Q_PROPERTY(int emptyIconSize MEMBER _emptyIconSize CONSTANT)
    Q_PROPERTY(double emptyIconOpacity MEMBER _emptyIconOpacity CONSTANT)
    Q_PROPERTY(int listBottomSpace MEMBER _listBottomSpace CONSTANT)
    Q_PROPERTY(int homeBottomSpace MEMBER _homeBottomSpace CONSTANT)
    Q_PROPERTY(QColor groupAvatar MEMBER _groupAvatar CONSTANT)
    Q_PROPERTY(int pullRefreshDistance MEMBER _pullRefreshDistance CONSTANT)
    Q_PROPERTY(double dropFillOpacity MEMBER _dropFillOpacity CONSTANT)
    Q_PROPERTY(double dropBorderOpacity MEMBER _dropBorderOpacity CONSTANT)
    Q_PROPERTY(int dropHighlightMs MEMBER _dropHighlightMs CONSTANT)
    // The log panel: its share of the window's width, its distances from the
    // window's top and bottom, and its handle.
    Q_PROPERTY(double logPanelWidthShare MEMBER _logPanelWidthShare CONSTANT)
    Q_PROPERTY(int logPanelTop MEMBER _logPanelTop CONSTANT)
    Q_PROPERTY(int logPanelBottom MEMBER _logPanelBottom CONSTANT)
    Q_PROPERTY(int logHandleWidth MEMBER _logHandleWidth CONSTANT)
    Q_PROPERTY(int logHandleHeight MEMBER _logHandleHeight CONSTANT)
    Q_PROPERTY(int logGripHeight MEMBER _logGripHeight CONSTANT)
    // The log lines: white on the dark theme, black on the light one.
    Q_PROPERTY(QColor logTextColor READ logTextColor CONSTANT)
    // Font sizes in pixels, after the text scale.
    // The smallest a text that shrinks to fit may get.
    Q_PROPERTY(int fontShrunk READ fontShrunk NOTIFY textScaleChanged)
    Q_PROPERTY(int fontSmall READ fontSmall NOTIFY textScaleChanged)
    Q_PROPERTY(int fontBody READ fontBody NOTIFY textScaleChanged)
    Q_PROPERTY(int fontTitleMedium READ fontTitleMedium NOTIFY textScaleChanged)
    Q_PROPERTY(int fontTitleLarge READ fontTitleLarge NOTIFY textScaleChanged)
    Q_PROPERTY(int fontTitle READ fontTitle NOTIFY textScaleChanged)
    Q_PROPERTY(int fontHeadline READ fontHeadline NOTIFY textScaleChanged)
    Q_PROPERTY(int fontHeadlineSmall READ fontHeadlineSmall NOTIFY textScaleChanged)
    Q_PROPERTY(int fontLog READ fontLog NOTIFY textScaleChanged)

public:
    // Body text before the text scale.
    static constexpr int kFontBody = 14;

    explicit Theme(const UiHost& host, QObject* parent = nullptr);
    static Theme* create(QQmlEngine* engine, QJSEngine* scriptEngine);

    // The program's schemes, made once from the seed.
    static const ColorRoles& lightRoles();
    static const ColorRoles& darkRoles();

    bool dark() const { return _dark; }
    ThemeColors colors() const { return _dark ? darkColors() : lightColors(); }
    ThemeColors lightColors() const;
    ThemeColors darkColors() const;

    QColor brandBlue() const { return QColor::fromRgba(kBrandBlue); }
    QColor onBrand() const { return Qt::white; }
    QColor onBrandMuted() const { return QColor::fromRgbF(1, 1, 1, 0.7f); }
    QColor brandAmber() const { return QColor::fromRgba(kBrandAmber); }
    double coverShade() const { return kCoverShade; }
    QColor transferAccent() const { return QColor::fromRgba(kTransferAccent); }
    QColor transferTrack() const { return QColor::fromRgba(kTransferTrack); }
    QColor success() const { return QColor::fromRgba(kSuccessGreen); }

    int fontShrunk() const { return _scaled(11); }
    int fontSmall() const { return _scaled(12); }
    int fontBody() const { return _scaled(kFontBody); }
    int fontTitleMedium() const { return _scaled(16); }
    int fontTitleLarge() const { return _scaled(18); }
    int fontTitle() const { return _scaled(20); }
    int fontHeadline() const { return _scaled(28); }
    int fontHeadlineSmall() const { return _scaled(24); }
    int fontLog() const { return _scaled(14); }

    QColor modeGreen() const { return QColor::fromRgba(kModeGreen); }
    QColor modeBlue() const { return QColor::fromRgba(kModeBlue); }
    QColor logTextColor() const { return _dark ? Qt::white : Qt::black; }

signals:
    void textScaleChanged();

private:
    int _scaled(int base) const;

    const UiHost& _host;
    bool _dark = false;

    int _spacingXs = 4;
    int _spacingS = 8;
    int _spacingM = 12;
    int _spacingL = 16;
    int _spacingXl = 24;

    int _appBarHeight = 56;
    int _appBarSideWidth = 132;
    int _appBarLogo = 40;
    int _appBarLogoWithBack = 36;
    int _menuHeaderLogo = 44;
    int _menuWidth = 304;
    int _menuItemHeight = 56;
    int _aboutLogo = 80;
    int _licenceLogo = 72;
    int _snackBarLogo = 64;
    int _snackBarLogoRadius = 16;
    int _fabSize = 56;
    int _helpFabBottomInset = 20;
    int _updateLogo = 48;
    int _iconSize = 24;
    int _placeholderIconSize = 56;
    int _trayBottomOffset = 116;
    int _traySideInset = 12;
    int _trayMaxHeight = 380;
    int _iconSizeSmall = 18;
    int _iconSizeLarge = 28;
    int _progressBarHeight = 4;
    int _iconOutlineWidth = 2;
    int _shadowOffset = 2;
    int _trayStatusGap = 10;
    int _cornerS = 8;
    int _cornerM = 12;
    int _cornerL = 16;
    int _focusRingWidth = 2;
    int _avatarSize = 40;
    double _hoverOpacity = 0.08;

    double _pillFillOpacity = 0.18;
    double _pillBorderOpacity = 0.8;

    int _pullIndicatorSize = 28;
    int _pullHandleWidth = 40;
    int _pullHandleHeight = 5;
    int _pullHandleGap = 10;

    int _sectionIconSize = 20;
    int _emptyIconSize = 64;
    double _emptyIconOpacity = 0.4;
    int _listBottomSpace = 150;
    int _homeBottomSpace = 140;
    QColor _groupAvatar{0xFF336699};
    int _pullRefreshDistance = 80;
    double _dropFillOpacity = 0.5;
    double _dropBorderOpacity = 0.6;
    int _dropHighlightMs = 120;

    double _logPanelWidthShare = 0.85;
    int _logPanelTop = 58;
    int _logPanelBottom = 110;
    int _logHandleWidth = 24;
    int _logHandleHeight = 72;
    int _logGripHeight = 24;
};

}  // namespace kovra
