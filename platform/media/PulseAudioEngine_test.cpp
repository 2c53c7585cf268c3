/*
 * Integration tests that run PulseAudioEngine against a real PulseAudio server started for each
 * test and exported to the environment, so that both the engine and its source monitor connect to
 * it. Audio comes either from pacat playing into a sink whose monitor source is captured, or from
 * a PipeMicrophone that feeds numbered frames. The tests check the tap's buffers, format and
 * thread, silence after stop, refusal without a server or source, a single failure report when the
 * server dies, and reuse of a corked stream. They also check the stop that waits for captured
 * audio, including while the server is frozen with SIGSTOP.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <functional>
#include <string>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/base/Error.h"
#include "platform/media/PulseAudioEngine.h"
#include "platform/media/PulseAudioSources.h"
#include "platform/media/PulseAudioSourceMonitor.h"
#include "testing/BlockingQueue.h"
#include "testing/EnvironmentVariable.h"
#include "testing/PipeMicrophone.h"
#include "testing/PulseAudioServer.h"

using namespace std::chrono_literals;

using namespace velmo;

namespace {

// Writes `seconds` of a 1 kHz stereo tone as raw 16-bit samples for pacat.
std::string writeToneFile(double seconds) {
    // mkstemp rewrites the XXXXXX in place, so `path` ends up holding the unique file name; the
    // file is then reopened as a stream.
    char path[] = "/tmp/velmo-tone-XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    std::ofstream out(path, std::ios::binary);
    // Each sample is written twice, once per channel, so a frame is 4 bytes: 4 seconds make 176400
    // frames.
    const int rate = 44100;
    for (int i = 0; i < int(seconds * rate); ++i) {
        // At 1000 Hz over 44100 Hz a cycle lasts 44.1 samples. The peak of 16000 is about 0.49 of
        // full scale, giving an RMS near 0.35 in float, well above the tap's 0.1 threshold.
        std::int16_t v = std::int16_t(16000 * std::sin(2 * M_PI * 1000 * i / rate));
        out.write(reinterpret_cast<const char*>(&v), 2);
        out.write(reinterpret_cast<const char*>(&v), 2);
    }
    return path;
}

}  // namespace

TEST(PulseAudioEngine, CapturesTheSourceAtItsOwnFormatInTapBuffersOnAnAudioThread) {
    velmo::test::PulseAudioServer pulse("velmo_capture_sink");
    ASSERT_TRUE(pulse.isRunning()) << pulse.failure();
    pulse.exportToEnvironment();

    // The source as found here gives the rate and channel count against which the engine's input
    // format is checked.
    auto source = findPulseAudioSource(pulse.monitorSourceName());
    ASSERT_TRUE(source);
    auto monitor = std::make_shared<PulseAudioSourceMonitor>();
    // The engine reads the input format from the monitor's cache, so the cache must hold the
    // source before inputFormat is called.
    ASSERT_TRUE(monitor->waitUntilSettled(std::chrono::seconds(5)));
    PulseAudioEngine engine(pulse.monitorSourceName(), monitor);
    AudioFormat format = engine.inputFormat();
    EXPECT_EQ(format, AudioFormat::float32Planar(source->sampleRate, source->channelCount));
    ASSERT_TRUE(format.isValid());

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<const AudioPCMBuffer>> buffers;
    bool heardTone = false;
    std::thread::id tapThread;
    // The tap takes the RMS of channel 0 for each buffer; a silent monitor gives 0, so only the
    // played tone sets heardTone.
    engine.installTap(1024, format, [&](const std::shared_ptr<const AudioPCMBuffer>& buffer) {
        std::lock_guard lock(mutex);
        buffers.push_back(buffer);
        tapThread = std::this_thread::get_id();
        double sum = 0;
        for (std::uint32_t i = 0; i < buffer->frameLength(); ++i) sum += buffer->floatChannelData(0)[i] * buffer->floatChannelData(0)[i];
        if (std::sqrt(sum / buffer->frameLength()) > 0.1) heardTone = true;
        cv.notify_all();
    });
    // With a matching capture already prepared, start only uncorks it rather than opening a new
    // connection.
    engine.prepare();
    engine.start();
    // Running right away: begin sets capturing at once, even before the stream has delivered
    // anything.
    EXPECT_TRUE(engine.isRunning());

    std::string tone = writeToneFile(4.0);
    std::string play =
        "pacat --playback --device=" + pulse.sinkName() + " --format=s16le --rate=44100 --channels=2 --raw " + tone + " >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(play.c_str()), 0);
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return heardTone; }));
        ASSERT_FALSE(buffers.empty());
        for (const auto& b : buffers) {
            EXPECT_EQ(b->format(), format);
            // A plain stop never hands over a shorter last buffer; only the finish of a waiting
            // stop does, so every buffer here is whole.
            EXPECT_EQ(b->frameLength(), 1024u);
        }
        EXPECT_NE(tapThread, std::this_thread::get_id());
    }

    engine.stop();
    EXPECT_FALSE(engine.isRunning());
    std::size_t afterStop;
    {
        std::lock_guard lock(mutex);
        afterStop = buffers.size();
    }
    // 150 ms is room for any late read on the audio thread to reach the tap if stop had not held
    // it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(buffers.size(), afterStop);  // nothing reaches the tap once stop has returned
    }
    engine.removeTap();
    std::remove(tone.c_str());
}

TEST(PulseAudioEngine, WithoutASoundServerThereIsNoInputAndStartFailsAtOnce) {
    velmo::test::EnvironmentVariable server("PULSE_SERVER", "unix:/nonexistent/velmo-no-server");
    auto monitor = std::make_shared<PulseAudioSourceMonitor>();
    ASSERT_TRUE(monitor->waitUntilSettled(std::chrono::seconds(5)));
    // An empty name selects the default source. The server is unreachable, so the monitor knows no
    // source and inputFormat is float32Planar(0, 0).
    PulseAudioEngine engine({}, monitor);
    AudioFormat format = engine.inputFormat();
    EXPECT_FALSE(format.isValid());
    EXPECT_EQ(format.sampleRate, 0);
    // The tap supplies a valid format, so it is the monitor's missing source that makes
    // captureParameters throw, before any main loop is created.
    engine.installTap(1024, AudioFormat::float32Planar(44100, 2), [](const auto&) {});
    EXPECT_THROW(engine.start(), Error);
    EXPECT_FALSE(engine.isRunning());
}

TEST(PulseAudioEngine, SourcesTheServerDoesNotHaveAreRefusedAtOnce) {
    velmo::test::PulseAudioServer pulse("velmo_refuse_sink");
    ASSERT_TRUE(pulse.isRunning()) << pulse.failure();
    pulse.exportToEnvironment();
    auto monitor = std::make_shared<PulseAudioSourceMonitor>();
    ASSERT_TRUE(monitor->waitUntilSettled(std::chrono::seconds(5)));
    // The server is running but has no source by this name, so there is no format, and start fails
    // with the engine's own domain and message.
    PulseAudioEngine engine("no_such_source", monitor);
    EXPECT_FALSE(engine.inputFormat().isValid());
    engine.installTap(1024, AudioFormat::float32Planar(44100, 2), [](const auto&) {});
    try {
        engine.start();
        FAIL() << "start succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), "PulseAudioEngine");
        EXPECT_EQ(e.message(), "no microphone is available.");
    }
    EXPECT_FALSE(engine.isRunning());
}

TEST(PulseAudioEngine, ASoundServerThatDiesWhileRecordingFailsTheRunOnce) {
    auto pulse = std::make_unique<velmo::test::PulseAudioServer>("velmo_dying_sink");
    ASSERT_TRUE(pulse->isRunning()) << pulse->failure();
    pulse->exportToEnvironment();
    auto monitor = std::make_shared<PulseAudioSourceMonitor>();
    ASSERT_TRUE(monitor->waitUntilSettled(std::chrono::seconds(5)));
    PulseAudioEngine engine(pulse->monitorSourceName(), monitor);
    // Failures arrive on the audio thread; the queue lets the test thread wait for them and count
    // them.
    auto failures = std::make_shared<velmo::test::BlockingQueue<std::string>>();
    engine.setFailureHandler([failures](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const Error& error) {
            failures->push(error.message());
        }
    });
    auto buffers = std::make_shared<std::atomic<int>>(0);
    engine.installTap(1024, engine.inputFormat(), [buffers](const auto&) { ++*buffers; });
    const auto before = std::chrono::steady_clock::now();
    engine.start();
    // The connection and stream open on the audio thread, so start returns without waiting for the
    // server.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));  // opens in the background
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (buffers->load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(buffers->load(), 0);
    EXPECT_TRUE(engine.isRunning());

    // Destroying the server ends the context. Since the stream had opened, the report starts with
    // the "went away while recording" text, followed by ": " and the server's error text, hence
    // the prefix check.
    pulse.reset();
    auto message = failures->pop();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->rfind("the sound server went away while recording", 0), 0u) << *message;
    EXPECT_FALSE(engine.isRunning());
    // The exchange on `failed` lets only the first failure through, so the stream failing after
    // the context stays silent.
    EXPECT_FALSE(failures->pop(0.3s));  // once
    // A failed capture is released by stop rather than corked.
    engine.stop();
}

namespace {

// "yes" or "no" for each record stream the server has, as `pactl` lists them.
std::vector<std::string> corkedStates(const velmo::test::PulseAudioServer& pulse) {
    std::vector<std::string> states;
    // pactl opens a connection of its own; PULSE_SERVER is set for that command only.
    const std::string command = "PULSE_SERVER=" + pulse.serverAddress() + " pactl list source-outputs 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    if (!out) return states;
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
        std::string text(line);
        const auto at = text.find("Corked: ");
        // The 8 characters of "Corked: " are skipped, and the value runs to the line end, so
        // "Corked: yes\n" yields "yes".
        if (at != std::string::npos) states.push_back(text.substr(at + 8, text.find_first_of("\r\n", at) - at - 8));
    }
    pclose(out);
    return states;
}

// Polls every 5 ms and gives up after 10 s, returning false.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

TEST(PulseAudioEngine, APreparedInputRecordsNothingUntilStartedAndStopCorksItForTheNextStart) {
    velmo::test::PulseAudioServer pulse("velmo_prepared_sink");
    ASSERT_TRUE(pulse.isRunning()) << pulse.failure();
    pulse.exportToEnvironment();
    auto monitor = std::make_shared<PulseAudioSourceMonitor>();
    ASSERT_TRUE(monitor->waitUntilSettled(std::chrono::seconds(5)));
    PulseAudioEngine engine(pulse.monitorSourceName(), monitor);
    auto buffers = std::make_shared<std::atomic<int>>(0);
    engine.installTap(1024, engine.inputFormat(), [buffers](const auto&) { ++*buffers; });

    engine.prepare();
    // After prepare there is exactly one record stream, and it is corked; it opens on the audio
    // thread, hence the polling.
    ASSERT_TRUE(eventually([&] { return corkedStates(pulse) == std::vector<std::string>{"yes"}; })) << corkedStates(pulse).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // 200 ms with no buffers shows that a corked stream hands nothing to the tap.
    EXPECT_EQ(buffers->load(), 0);
    EXPECT_FALSE(engine.isRunning());

    // Two runs show that stop keeps the stream: the second start uncorks the same single stream.
    for (int run = 0; run < 2; ++run) {
        engine.start();
        EXPECT_TRUE(engine.isRunning());
        // At least three buffers, so the uncork has clearly taken effect.
        ASSERT_TRUE(eventually([&] { return buffers->load() >= 3; })) << run;
        EXPECT_EQ(corkedStates(pulse), std::vector<std::string>{"no"});  // the same stream, uncorked
        engine.stop();
        EXPECT_FALSE(engine.isRunning());
        const int afterStop = buffers->load();
        // The cork goes to the server on the sound thread; pactl asks on a connection of its own.
        EXPECT_TRUE(eventually([&] { return corkedStates(pulse) == std::vector<std::string>{"yes"}; })) << run;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(buffers->load(), afterStop) << run;
        // The count is reset so the next run measures only its own buffers.
        buffers->store(0);
    }
}

TEST(PulseAudioEngine, AStreamKeptReadyStaysTheInputFormatWhenItsSourceChangesRateAndTheStartUsesIt) {
    velmo::test::PulseAudioServer pulse("velmo_rate_sink");
    ASSERT_TRUE(pulse.isRunning()) << pulse.failure();
    pulse.exportToEnvironment();
    auto monitor = std::make_shared<PulseAudioSourceMonitor>();
    ASSERT_TRUE(monitor->waitUntilSettled(std::chrono::seconds(5)));
    PulseAudioEngine engine(pulse.monitorSourceName(), monitor);
    const AudioFormat prepared = engine.inputFormat();
    ASSERT_TRUE(prepared.isValid());
    engine.prepare();
    ASSERT_TRUE(eventually([&] { return corkedStates(pulse) == std::vector<std::string>{"yes"}; }));

    // An idle sink takes the rate of a stream played into it, and its monitor with it.
    const unsigned otherRate = prepared.sampleRate == 48000 ? 44100 : 48000;
    const std::string play = "pacat --playback --device=" + pulse.sinkName() + " --format=s16le --rate=" + std::to_string(otherRate) +
                             " --channels=2 --raw /dev/zero >/dev/null 2>&1 & echo $!";
    FILE* out = popen(play.c_str(), "r");
    ASSERT_TRUE(out);
    int player = 0;
    // echo $! prints the background pacat's process id, which is used to kill it at the end.
    ASSERT_EQ(std::fscanf(out, "%d", &player), 1);
    pclose(out);
    const bool moved = monitor->waitUntil(
        [&](const PulseAudioSourceMonitor::Snapshot& s) {
            auto source = s.source(pulse.monitorSourceName());
            return source && source->sampleRate == otherRate;
        },
        std::chrono::seconds(5));
    // If the monitor never reports the new rate there is nothing to test, and the player is killed
    // before skipping.
    if (!moved) {
        kill(player, SIGKILL);
        GTEST_SKIP() << "this server keeps the sink's rate";
    }

    // The tap in the input format keeps the stream kept ready: it is uncorked, not opened anew.
    EXPECT_EQ(engine.inputFormat(), prepared);
    auto mutex = std::make_shared<std::mutex>();
    auto formats = std::make_shared<std::vector<AudioFormat>>();
    engine.installTap(1024, engine.inputFormat(), [mutex, formats](const std::shared_ptr<const AudioPCMBuffer>& buffer) {
        std::lock_guard lock(*mutex);
        formats->push_back(buffer->format());
    });
    // The tap's format and buffer size match the prepared capture, so start uncorks it; ofSource
    // is not part of that match.
    engine.start();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(*mutex);
        return formats->size() >= 3;
    }));
    EXPECT_EQ(corkedStates(pulse), std::vector<std::string>{"no"});
    engine.stop();
    engine.removeTap();
    kill(player, SIGKILL);
    std::lock_guard lock(*mutex);
    // Every buffer keeps the prepared format, because the server resamples for the stream.
    for (const auto& format : *formats) EXPECT_EQ(format, prepared);
}

TEST(PulseAudioEngine, AStopThatWaitsHandsOverEveryFrameCapturedUpToItThenCorks) {
    velmo::test::PulseAudioServer pulse("velmo_ending_sink");
    ASSERT_TRUE(pulse.isRunning()) << pulse.failure();
    velmo::test::PipeMicrophone microphone(pulse, "velmo_ending_microphone");
    ASSERT_TRUE(microphone.isRunning()) << microphone.failure();
    pulse.exportToEnvironment();
    auto monitor = std::make_shared<PulseAudioSourceMonitor>();
    ASSERT_TRUE(monitor->waitUntilSettled(std::chrono::seconds(5)));
    PulseAudioEngine engine(microphone.sourceName(), monitor);
    ASSERT_EQ(engine.inputFormat(), AudioFormat::float32Planar(velmo::test::PipeMicrophone::rate, 1));
    // Every frame carries its own number (exact in a float below 2^24), so what reaches the tap
    // tells which frames came, in which order, and which is the last.
    constexpr double scale = 1 << 20;
    // Frame n is n divided by 2^20, so frame 1000000 carries about 0.9537; llround(sample * scale)
    // in the tap recovers n exactly.
    microphone.setSignal([](std::uint64_t frame) { return float(double(frame) / scale); });

    struct Heard {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<long long> frames;
        std::vector<std::uint32_t> lengths;
        std::size_t buffersWhenDelivered = 0;
        int deliveredCount = 0;
        std::thread::id tapThread, deliveredThread;
    };
    auto heard = std::make_shared<Heard>();
    engine.installTap(1024, engine.inputFormat(), [heard](const std::shared_ptr<const AudioPCMBuffer>& buffer) {
        std::lock_guard lock(heard->mutex);
        for (std::uint32_t i = 0; i < buffer->frameLength(); ++i)
            heard->frames.push_back(std::llround(buffer->floatChannelData(0)[i] * scale));
        heard->lengths.push_back(buffer->frameLength());
        heard->tapThread = std::this_thread::get_id();
        heard->changed.notify_all();
    });
    engine.prepare();
    // A fixed seed keeps the random stop delays the same from run to run.
    std::mt19937 randomness(3);
    int timedRuns = 0;
    // Up to nine runs are made to collect three whose microphone lag was small enough to judge the
    // timing; the check after the loop expects exactly three.
    for (int run = 0; run < 9 && timedRuns < 3; ++run) {
        {
            std::lock_guard lock(heard->mutex);
            heard->frames.clear();
            heard->lengths.clear();
        }
        engine.start();
        {
            std::unique_lock lock(heard->mutex);
            ASSERT_TRUE(heard->changed.wait_for(lock, std::chrono::seconds(10), [&] { return heard->lengths.size() >= 10; })) << run;
        }
        // Between two buffers, anywhere; and with the server aware of all that was fed.
        microphone.resetLag();
        // A random delay of 0 to 30 ms places the stop anywhere relative to buffer boundaries.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(randomness)));
        microphone.waitUntilReadByTheServer(std::chrono::milliseconds(50));
        // Frames are counted from the first frame of the signal, matching the numbers the tap
        // recovers.
        const std::uint64_t fedBefore = microphone.framesFed() - *microphone.signalBegan();
        const bool endedAtOnce = engine.stopAfterCapturedAudio([heard] {
            std::lock_guard lock(heard->mutex);
            ++heard->deliveredCount;
            heard->buffersWhenDelivered = heard->lengths.size();
            heard->deliveredThread = std::this_thread::get_id();
            heard->changed.notify_all();
        });
        const std::uint64_t fedOnceAsked = microphone.framesFed() - *microphone.signalBegan();
        // The stream is ready and capturing, so the engine waits for the captured audio instead of
        // ending at once.
        EXPECT_FALSE(endedAtOnce) << run;
        // The `ending` flag makes isRunning false as soon as the stop is requested, before the
        // last frames arrive.
        EXPECT_FALSE(engine.isRunning()) << run;
        {
            std::unique_lock lock(heard->mutex);
            ASSERT_TRUE(heard->changed.wait_for(lock, std::chrono::seconds(5), [&] { return heard->deliveredCount == run + 1; })) << run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        std::lock_guard lock(heard->mutex);
        // Once the delivered call has run, the stream is corked and nothing more reaches the tap.
        EXPECT_EQ(heard->lengths.size(), heard->buffersWhenDelivered) << run << ": nothing reaches the tap afterwards";
        // The delivered call runs from finishEnding on the audio thread, the same thread as the
        // tap.
        EXPECT_EQ(heard->deliveredThread, heard->tapThread) << run;
        EXPECT_NE(heard->deliveredThread, std::this_thread::get_id()) << run;
        ASSERT_FALSE(heard->frames.empty()) << run;
        // Whole buffers but the last, and no frame lost or repeated.
        for (std::size_t i = 0; i + 1 < heard->lengths.size(); ++i) EXPECT_EQ(heard->lengths[i], 1024u) << run;
        EXPECT_LE(heard->lengths.back(), 1024u) << run;
        // Consecutive frame numbers prove that no frame was dropped or repeated across buffers or
        // runs.
        for (std::size_t i = 1; i < heard->frames.size(); ++i) ASSERT_EQ(heard->frames[i], heard->frames[i - 1] + 1) << run << " at " << i;
        // Up to the stop: every frame captured before it, and what came while it was asked for.
        const long long last = heard->frames.back();
        const long long millisecond = velmo::test::PipeMicrophone::rate / 1000;
        // To within how late the microphone fed (held up, it feeds late and then in a burst);
        // fed much too late, what it had fed by the stop is no measure of what was captured.
        const long long lag = microphone.maximumLag().count() * millisecond / 1000;
        if (lag <= 20 * millisecond) {
            ++timedRuns;
            // last + 1 is the number of frames handed over; it may fall short of what was fed
            // before the stop by at most 5 ms plus the lag.
            EXPECT_GE(last + 1, (long long)fedBefore - 5 * millisecond - lag)
                << run << ": the last " << (long long)fedBefore - last - 1 << " frames";
            // It may exceed what was fed by the time the request returned by at most 10 ms plus
            // the lag.
            EXPECT_LE(last + 1, (long long)fedOnceAsked + 10 * millisecond + lag) << run;
            std::printf("run %d: the last frame is %+.2f ms from the stop\n", run,
                        1000.0 * double(last + 1 - (long long)fedBefore) / velmo::test::PipeMicrophone::rate);
        }
        const auto states = corkedStates(pulse);
        // Exactly one stream is corked: the one kept for the next start.
        EXPECT_EQ(std::count(states.begin(), states.end(), "yes"), 1) << run;  // the stream is kept, corked
    }
    EXPECT_EQ(timedRuns, 3);
    // A server that stops answering: the stop waits half a second at most, then ends with what
    // had come; and a plain stop during such a wait ends it at once, without the call.
    const int server = pulse.processId();
    ASSERT_GT(server, 0);
    for (bool plainStop : {false, true}) {
        engine.start();
        std::size_t buffersBefore;
        {
            std::unique_lock lock(heard->mutex);
            buffersBefore = heard->lengths.size();
            ASSERT_TRUE(
                heard->changed.wait_for(lock, std::chrono::seconds(10), [&] { return heard->lengths.size() >= buffersBefore + 3; }));
        }
        ASSERT_EQ(kill(server, SIGSTOP), 0);
        const int deliveredBefore = heard->deliveredCount;
        const auto askedAt = std::chrono::steady_clock::now();
        // The stream was ready when the stop was asked for, so it still waits, and returns false.
        EXPECT_FALSE(engine.stopAfterCapturedAudio([heard] {
            std::lock_guard lock(heard->mutex);
            ++heard->deliveredCount;
            heard->changed.notify_all();
        }));
        // A plain stop during the wait runs clearEnding, which drops onEnded, so the delivered
        // call never comes.
        if (plainStop) engine.stop();
        std::unique_lock lock(heard->mutex);
        const bool called = heard->changed.wait_for(lock, std::chrono::seconds(3), [&] { return heard->deliveredCount > deliveredBefore; });
        const auto waited = std::chrono::steady_clock::now() - askedAt;
        lock.unlock();
        // The server is resumed before the expectations are checked, so a failing check does not
        // leave it frozen.
        kill(server, SIGCONT);
        EXPECT_EQ(called, !plainStop) << plainStop;
        if (called) {
            // The ending timer fires 500 ms after the request and finishes with about one fragment
            // beyond what had been read; 450 ms leaves room for clock differences.
            EXPECT_GE(waited, std::chrono::milliseconds(450));
        }
        EXPECT_FALSE(engine.isRunning());
    }
    engine.removeTap();
}
