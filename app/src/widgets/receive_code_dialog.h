#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QValidator>
#include <QVariant>
#include <optional>

namespace kovra {

class DialogHost;

inline constexpr int kTransferCodeLength = 8;
inline constexpr int kTransferCodeFieldLength = 9;

// Upper case, only A-Z and 0-9, at most eight characters.
QString compactTransferCode(const QString& text);
// Four characters, "-", the rest; shorter texts unchanged.
QString formatTransferCode(const QString& code);
// The dashed code when `text`, upper-cased, holds exactly eight of A-Z and
// 0-9 among other characters; else empty.
QString transferCodeFromText(const QString& text);
// What the field keeps of typed or pasted text: A-Z, a-z, 0-9 and "-",
// then at most nine characters.
QString filterTransferCodeInput(const QString& text);

// Drops what the field does not take instead of refusing the whole edit, so
// a pasted code with a blank in it still arrives.
class TransferCodeValidator : public QValidator {
    Q_OBJECT
    QML_ELEMENT
public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override;
};

// The receive-by-code dialog: rewrites the field as the code is typed and
// closes with the dashed code once eight characters are there.
class ReceiveCodeDialog : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ReceiveCodeModel)
    QML_UNCREATABLE("made by the receive-by-code flow")
    Q_PROPERTY(bool submitted READ submitted NOTIFY finished)

public:
    using QObject::QObject;

    bool submitted() const { return _submitted; }
    // The text the field should show for what it holds now; submits too.
    Q_INVOKABLE QString edited(const QString& text);
    Q_INVOKABLE void submit(const QString& text);
    Q_INVOKABLE void cancel();

Q_SIGNALS:
    // The dashed code, or nothing when cancelled.
    void finished(const QVariant& result);

private:
    bool _submitted = false;
};

// Opens the dialog (with `prefilled` in its field) and answers the dashed
// code, or none when it closed without one or cannot be shown.
QCoro::Task<std::optional<QString>> askReceiveCode(DialogHost& dialogs, QString prefilled = {});

}  // namespace kovra
