/*
 * Tests KVRAsyncTask and KVRURLRequestTask against a recording delegate, the shared network
 * activity counter and a loopback HTTP server. Each test drives a task through proceed or direct
 * phase changes, then checks the final phase, the result the response invocation produced and that
 * the counter is back at 0. A start without its matching stop in one test therefore shows up in
 * that test's own checks. The URL cases cover a normal reply, a refused connection, cut or stalled
 * bodies, and replies dropped before they end.
 */
#include "KVRCommon/KVRAsyncTask.h"
#include "KVRCommon/KVRCore.h"
#include "tests/KVRCommon/LoopbackHttpServer.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

// Counts delegate calls and keeps the last task and result, so tests can check that the delegate
// fires once with the right values.
struct RecordingDelegate : KVRAsyncTaskDelegate {
    void asyncTaskDidReceiveResponse(KVRAsyncTask* task, const std::any& result) override
    {
        ++calls;
        lastTask = task;
        lastResult = result;
    }
    int calls = 0;
    KVRAsyncTask* lastTask = nullptr;
    std::any lastResult;
};

}  // namespace

TEST(KVRAsyncTask, RequestGetsItsArgumentsThenTheTaskAndFinishesFromAnotherThread)
{
    std::vector<std::any> received;
    std::thread finisher;
    std::vector<int> countsSeen;
    auto task = KVRAsyncTask::TaskWithRequestSelectorTargetArguments(
        [&](std::vector<std::any>& args) -> std::any {
            // The copy includes the task pointer added after the given arguments, checked below as
            // the third element.
            received = args;
            auto* t = std::any_cast<KVRAsyncTask*>(args.back());
            // Finishes from a second thread after 20 ms, aiming the phase change at the
            // application's main thread; the task pointer is copied into the thread.
            finisher = std::thread([t, &countsSeen] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // Recorded while the task still runs, so it should see exactly one start.
                countsSeen.push_back(KVRCore::kvrCore().networkActivityCounter());
                t->setTaskPhaseOnThread(KVRTaskPhase::Finished, QCoreApplication::instance()->thread());
            });
            return {};
        },
        {QString("first"), 2});
    RecordingDelegate delegate;
    task->setDelegate(&delegate);
    EXPECT_EQ(task->taskPhase(), KVRTaskPhase::NotStarted);
    task->proceed();
    finisher.join();

    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(std::any_cast<QString>(received[0]), "first");
    EXPECT_EQ(std::any_cast<int>(received[1]), 2);
    EXPECT_EQ(std::any_cast<KVRAsyncTask*>(received[2]), task.get());
    EXPECT_EQ(task->taskPhase(), KVRTaskPhase::Finished);
    EXPECT_EQ(delegate.calls, 1);
    EXPECT_EQ(delegate.lastTask, task.get());
    EXPECT_EQ(countsSeen, std::vector<int>{1});  // one start while running
    EXPECT_EQ(KVRCore::kvrCore().networkActivityCounter(), 0);  // one stop when finished
}

TEST(KVRAsyncTask, RequestThatFinishesAtOnceDoesNotHang)
{
    auto task = KVRAsyncTask::TaskWithRequestSelectorTargetArguments(
        [](std::vector<std::any>& args) -> std::any {
            // Finishes inside the request itself, before proceed has returned.
            std::any_cast<KVRAsyncTask*>(args.back())->setTaskPhase(KVRTaskPhase::Finished);
            return {};
        },
        {});
    task->proceed();
    EXPECT_EQ(task->taskPhase(), KVRTaskPhase::Finished);
    EXPECT_EQ(KVRCore::kvrCore().networkActivityCounter(), 0);
}

namespace {

KVRInvocation::Function getter(QNetworkAccessManager& nam, QUrl url)
{
    // nam is captured by reference, so it must outlive the task; each test declares it before the
    // task. The request receives the task as its last argument and attaches the reply to it.
    return [&nam, url](std::vector<std::any>& args) -> std::any {
        auto* task = dynamic_cast<KVRURLRequestTask*>(std::any_cast<KVRAsyncTask*>(args.back()));
        task->attachConnection(nam.get(QNetworkRequest(url)));
        return {};
    };
}

std::any describeData(std::vector<std::any>& args)
{
    // The first argument is the body as an optional; nullopt means no data and becomes "no data".
    const auto data = std::any_cast<std::optional<QByteArray>>(args.at(0));
    return data ? QString::fromUtf8(*data) : QStringLiteral("no data");
}

}  // namespace

TEST(KVRURLRequestTask, ResponseOperationTurnsTheBytesIntoTheResult)
{
    LoopbackHttpServer server;
    server.setResponder([](const LoopbackHttpServer::Request& r) {
        // Echoes the request target, so "/ask" gives "answer to /ask".
        return LoopbackHttpServer::Reply{200, "text/plain", "answer to " + r.target};
    });
    QNetworkAccessManager nam;
    KVRURLRequestTask task(KVRInvocation(getter(nam, QUrl(server.baseURL() + "/ask"))), KVRInvocation(describeData));
    RecordingDelegate delegate;
    task.setDelegate(&delegate);
    task.proceed();
    EXPECT_EQ(std::any_cast<QString>(task.getResult()), "answer to /ask");
    EXPECT_EQ(delegate.calls, 1);
    EXPECT_EQ(std::any_cast<QString>(delegate.lastResult), "answer to /ask");
    EXPECT_EQ(KVRCore::kvrCore().networkActivityCounter(), 0);
}

TEST(KVRURLRequestTask, FailedConnectionStillRunsTheResponseWithNoData)
{
    // Held for the whole test: a port merely closed again could be taken by
    // a server of another test running at the same time.
    const testsupport::RefusingPort refusing;
    ASSERT_TRUE(refusing.isValid());
    const quint16 closedPort = refusing.port();
    QNetworkAccessManager nam;
    KVRURLRequestTask task(KVRInvocation(getter(nam, QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort)))),
                           KVRInvocation(describeData));
    task.proceed();
    EXPECT_EQ(task.taskPhase(), KVRTaskPhase::Finished);
    EXPECT_EQ(std::any_cast<QString>(task.getResult()), "no data");
    // No bytes are kept for a refused connection.
    EXPECT_FALSE(task.connectionData());
}

// The head came, the body did not: the task fails like a refused connection
// and hands no bytes on; a whole body with an error status still counts.
TEST(KVRURLRequestTask, BodyCutAfterTheHeadIsAFailure)
{
    const QByteArray body = "whole answer";
    struct Case {
        const char* name;
        int httpStatus;
        std::optional<qsizetype> announced;
        bool stall;
        QString result;
    };
    // Both failing cases announce 12 + 100 = 112 bytes but send only the 12 of "whole answer"; the
    // 404 case sends its full body with no announced length and still yields it.
    const Case cases[] = {
        {"closed mid-body", 200, body.size() + 100, false, "no data"},
        {"stalled after the head", 200, body.size() + 100, true, "no data"},
        {"error status, whole body", 404, std::nullopt, false, "whole answer"},
    };
    for (const Case& c : cases) {
        LoopbackHttpServer server;
        // c is captured by reference; the server lives only for this iteration, so the capture
        // never outlives c.
        server.setResponder([&](const LoopbackHttpServer::Request&) {
            LoopbackHttpServer::Reply r;
            r.status = c.httpStatus;
            r.contentType = "text/plain";
            r.body = body;
            r.announcedLength = c.announced;
            r.stallAfterBody = c.stall;
            return r;
        });
        QNetworkAccessManager nam;
        // The 300 ms transfer timeout is what ends the stalled case.
        nam.setTransferTimeout(300);
        KVRURLRequestTask task(KVRInvocation(getter(nam, QUrl(server.baseURL() + "/ask"))),
                               KVRInvocation(describeData));
        task.proceed();
        EXPECT_EQ(task.taskPhase(), KVRTaskPhase::Finished) << c.name;
        EXPECT_EQ(std::any_cast<QString>(task.getResult()), c.result) << c.name;
        EXPECT_EQ(KVRCore::kvrCore().networkActivityCounter(), 0) << c.name;
    }
}

// A task that lets go of its reply before the end (destroyed while the
// server has not answered, or the reply passed the size limit) hangs up:
// the abort reaches the transfer, and the server sees its connection closed.
TEST(KVRURLRequestTask, ReplyLetGoEarlyClosesItsConnection)
{
    {
        SCOPED_TRACE("task destroyed while the server is silent");
        LoopbackHttpServer server;
        server.setResponder([](const LoopbackHttpServer::Request&) {
            LoopbackHttpServer::Reply r;
            r.silent = true;
            return r;
        });
        QNetworkAccessManager nam;
        auto task = std::make_unique<KVRURLRequestTask>(KVRInvocation(getter(nam, QUrl(server.baseURL() + "/ask"))),
                                                        KVRInvocation(describeData));
        // Attached by hand without proceed, so the request is in flight without any phase change.
        task->attachConnection(nam.get(QNetworkRequest(QUrl(server.baseURL() + "/ask"))));
        // Waiting for the request to arrive makes the reset interrupt a live connection, not one
        // still being made.
        ASSERT_TRUE(testsupport::spinUntil([&] { return server.requestCount() == 1; }));
        task.reset();
        EXPECT_TRUE(testsupport::spinUntil([&] { return server.openConnections() == 0; }));
    }
    {
        SCOPED_TRACE("reply past the size limit");
        LoopbackHttpServer server;
        server.setResponder([](const LoopbackHttpServer::Request&) {
            LoopbackHttpServer::Reply r;
            r.contentType = "application/octet-stream";
            // Twice the limit, so the task has to drop the reply partway through.
            r.generatedBodyLength = 2 * KVRURLRequestTask::maximumDataSize();
            return r;
        });
        QNetworkAccessManager nam;
        KVRURLRequestTask task(KVRInvocation(getter(nam, QUrl(server.baseURL() + "/ask"))),
                               KVRInvocation(describeData));
        task.proceed();
        EXPECT_EQ(std::any_cast<QString>(task.getResult()), "no data");
        EXPECT_TRUE(testsupport::spinUntil([&] { return server.openConnections() == 0; }));
        // Fewer bytes sent than were generated shows that the abort stopped the transfer before
        // the reply ran to its end.
        EXPECT_LT(server.bodyBytesSent(), 2 * KVRURLRequestTask::maximumDataSize());
    }
}

// A task destroyed while a phase change is queued for it: the change still
// counts the activity's end, and nothing touches the task.
TEST(KVRAsyncTask, PhaseChangeQueuedForADestroyedTask)
{
    auto task = std::make_unique<KVRAsyncTask>();
    // Entering Running counts one start.
    task->setTaskPhase(KVRTaskPhase::Running);
    EXPECT_EQ(KVRCore::kvrCore().networkActivityCounter(), 1);
    task->setTaskPhaseOnThread(KVRTaskPhase::Finished, QCoreApplication::instance()->thread());
    // Destroyed before the event loop can deliver the queued change.
    task.reset();
    EXPECT_TRUE(testsupport::spinUntil([] { return KVRCore::kvrCore().networkActivityCounter() == 0; }));
    // Spins 20 ms more to check that no later event moves the count again.
    testsupport::spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(KVRCore::kvrCore().networkActivityCounter(), 0);
}
