#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include "services/cloud/cloud_transfer_service.h"

// Whole cloud transfers as a user starts them, without any screen: a send by
// code with its reconnects, a receive by code, and the receive of a transfer
// announced to this device. The screens and the headless node both run
// these; they only show what the hooks report.
namespace kovra {

inline constexpr qint64 kCodeSendReconnectMs = 3000;

struct CodeSendHooks {
    // The transfer exists; its code is what the sender hands on.
    std::function<void(const CloudStrangerTransferSession&)> onCreated;
    // Someone claimed the code (the first time only).
    CloudStateCallback onReceiverConnected;
    // The link failed; the same transfer is uploaded again after a pause.
    std::function<void()> onReconnecting;
    CloudProgressCallback onProgress;
};

// Registers, creates the transfer, waits for its claim and uploads it;
// returns the throughput in bits per second. A failure of the link is
// waited out and the same transfer uploaded again, without limit. A cloud
// answer (CloudApiException), a local fault or a cancel
// (CloudTransferCancelled) ends it, and a transfer that did not complete is
// cancelled on the server, once, on every way out. The pauses between tries
// pass on `pauses` (none: the engine's own time).
QCoro::Task<double> runCodeSend(CloudTransferService& engine, CloudApiService& api, QList<OutgoingFile> files,
                                IdentityService& identity, CloudCancelTest isCancelled, CodeSendHooks hooks,
                                ActorProvider actor, Sleeper* pauses = nullptr);

struct CloudReceiveHooks {
    CloudFileSavedCallback onSaved;  // device transfers only
    CloudProgressCallback onProgress;
    // The device routes answered 403: the transfer is an envelope.
    std::function<void()> onEnvelope;
};

// Receives a transfer announced to this device into `folder`: through the
// device routes, or the envelope routes when the server refuses those with
// 403. On the way out it settles the transfer on the server: a cancel or a
// 404 cancels it (for an envelope recipient that is its decline alone), a
// lost key completes it so the sender stops. The failure is raised. A
// transfer taken without asking because of who sent it names that sender's
// identity, which its signed sender record must hold.
QCoro::Task<CloudReceiveResult> receiveCloudTransfer(CloudTransferService& engine, CloudApiService& api,
                                                     IdentityService& identity, CloudCancelTest isCancelled,
                                                     CloudReceiveHooks hooks, ActorProvider actor,
                                                     QString transferId, QString folder,
                                                     std::optional<QString> senderIdentity = std::nullopt);

// Registers, claims the code and receives the claimed transfer as
// receiveCloudTransfer does. A claim that fails is raised as it came (a 404
// reads "This cloud transfer is not available." through
// cloudReceiveFailureText).
QCoro::Task<CloudReceiveResult> runCodeReceive(
    CloudTransferService& engine, CloudApiService& api, IdentityService& identity,
    CloudCancelTest isCancelled, std::function<void(const CloudStrangerTransferSession&)> onClaimed,
    CloudReceiveHooks hooks, ActorProvider actor, QString code, QString folder);

// The English text of a failed cloud receive (a receive by code included),
// for logs and callers without a catalogue.
QString cloudReceiveFailureText(const std::exception& error);

}  // namespace kovra
