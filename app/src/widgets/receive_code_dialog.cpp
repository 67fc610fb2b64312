#include "widgets/receive_code_dialog.h"

#include <memory>

#include "view_ports/dialog_host.h"

namespace kovra {

namespace {

bool isCodeCharacter(QChar c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

}  // namespace

QString compactTransferCode(const QString& text) {
    QString out;
    for (QChar c : text.toUpper()) {
        if (isCodeCharacter(c)) {
            out.append(c);
            if (out.size() == kTransferCodeLength) {
                break;
            }
        }
    }
    return out;
}

QString formatTransferCode(const QString& code) {
    if (code.size() < 5) {
        return code;
    }
    return code.left(4) + QLatin1Char('-') + code.mid(4);
}

QString transferCodeFromText(const QString& text) {
    QString out;
    for (QChar c : text.toUpper()) {
        if (isCodeCharacter(c)) {
            out.append(c);
            if (out.size() > kTransferCodeLength) {
                return {};
            }
        }
    }
    return out.size() == kTransferCodeLength ? formatTransferCode(out) : QString();
}

QString filterTransferCodeInput(const QString& text) {
    QString out;
    for (QChar c : text) {
        if (isCodeCharacter(c) || (c >= u'a' && c <= u'z') || c == u'-') {
            out.append(c);
        }
    }
    return out.left(kTransferCodeFieldLength);
}

QValidator::State TransferCodeValidator::validate(QString& input, int& pos) const {
    const QString kept = filterTransferCodeInput(input);
    if (kept != input) {
        // The caret keeps its place among the characters that stayed.
        pos = int(filterTransferCodeInput(input.left(pos)).size());
        pos = std::min(pos, int(kept.size()));
        input = kept;
    }
    return Acceptable;
}

QString ReceiveCodeDialog::edited(const QString& text) {
    const QString formatted = formatTransferCode(compactTransferCode(text));
    submit(formatted);
    return formatted;
}

void ReceiveCodeDialog::submit(const QString& text) {
    if (_submitted) {
        return;
    }
    const QString code = compactTransferCode(text);
    if (code.size() != kTransferCodeLength) {
        return;
    }
    _submitted = true;
    Q_EMIT finished(formatTransferCode(code));
}

void ReceiveCodeDialog::cancel() {
    if (!_submitted) {
        Q_EMIT finished(QVariant());
    }
}

QCoro::Task<std::optional<QString>> askReceiveCode(DialogHost& dialogs, QString prefilled) {
    if (!dialogs.available()) {
        co_return std::nullopt;
    }
    // The model outlives its dialog: the host answers before it lets go.
    auto model = std::make_unique<ReceiveCodeDialog>();
    QVariantMap properties{{QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get())}};
    if (!prefilled.isEmpty()) {
        properties.insert(QStringLiteral("prefilled"), prefilled);
    }
    QCoro::Task<QVariant> asking = dialogs.open(QStringLiteral("ReceiveCodeDialog"), properties);
    const QString code = (co_await std::move(asking)).toString();
    if (code.isEmpty()) {
        co_return std::nullopt;
    }
    co_return code;
}

}  // namespace kovra
