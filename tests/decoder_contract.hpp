// The checks of the decoder contract that every format keeps, as one typed
// suite. Only the test files of the formats that keep all of it include
// this, since a binary that includes it must instantiate it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder_suite.hpp"

namespace codec {

// The contract that every decoder keeps, over a format F that says:
//   D                     the decoder;
//   extension             of its files;
//   make(path)            writes a sound file of a few seconds there;
//   open(path)            an Opened<D> on a file;
//   opensGarbage          true when the decoder is set up on any bytes and
//                         finds out in Decode (its library reads lazily);
//   replaysExactly        true when a seek to the start plays the very
//                         values of the first pass again (not so where the
//                         library resumes after the block that holds the
//                         target, or primes its state from the data before);
//   mayRefuseTheEnd       true when the library may refuse a seek to the
//                         very end (the position then stays where it was).
// A format's test file instantiates it with
// INSTANTIATE_TYPED_TEST_SUITE_P(Name, DecoderContract, F).
template <class F>
class DecoderContract : public FixtureSuite<DecoderContract<F>> {
protected:
    typedef FixtureSuite<DecoderContract<F>> Base;
    static void SetUpTestSuite() {
        Base::SetUpTestSuite();
        ASSERT_TRUE(F::make(sound()));
    }
    static std::string sound() { return Base::path(std::string("sound") + F::extension); }
    static std::vector<int16_t> whole() { return codec::decodeAll(*F::open(sound()).decoder).pcm; }
};

}  // namespace codec

// The suite itself stands outside the namespace, so that a format's test
// file instantiates it from its own.
using codec::DecoderContract;
TYPED_TEST_SUITE_P(DecoderContract);


// The track is delivered in whole frames up to its length; then every
// Decode answers 0.
TYPED_TEST_P(DecoderContract, DecodesToItsLengthThenStaysEnded) {
    auto o = TypeParam::open(this->sound());
    Decoder& d = *o.decoder;
    ASSERT_TRUE(d.GetIsInit());
    EXPECT_EQ(d.Position(), 0u);
    const codec::Decoded out = codec::decodeAll(d);
    EXPECT_FALSE(out.overflow);
    ASSERT_GE(out.counts.size(), 2u);
    EXPECT_EQ(out.counts.back(), 0u);
    for (size_t i = 0; i + 1 < out.counts.size(); ++i) {
        EXPECT_GT(out.counts[i], 0u) << "call " << i;
        EXPECT_EQ(out.counts[i] % d.Channels(), 0u) << "call " << i;
    }
    EXPECT_EQ(out.pcm.size(), size_t(d.Length()) * d.Channels());
    EXPECT_EQ(d.Position(), d.Length());
    std::vector<int16_t> buffer(d.Buffsize());
    EXPECT_EQ(d.Decode(buffer.data()), 0u);
    EXPECT_EQ(d.Decode(buffer.data()), 0u);
    EXPECT_EQ(d.Position(), d.Length());
}

// A seek beyond the length does nothing: the track goes on as if it never
// came. The length itself is accepted and ends the track, and a seek to the
// start after the end plays the track again.
TYPED_TEST_P(DecoderContract, SeeksWithinTheLengthOnly) {
    const std::vector<int16_t> whole = this->whole();
    auto o = TypeParam::open(this->sound());
    Decoder& d = *o.decoder;
    ASSERT_TRUE(d.GetIsInit());
    std::vector<int16_t> played(d.Buffsize());
    const uint32_t first = d.Decode(played.data());
    ASSERT_GT(first, 0u);
    played.resize(first);
    const uint32_t at = d.Position();
    d.Seek(d.Length() + 1);
    EXPECT_EQ(d.Position(), at);
    const std::vector<int16_t> rest = codec::decodeAll(d).pcm;
    played.insert(played.end(), rest.begin(), rest.end());
    EXPECT_EQ(played, whole);

    d.Seek(0);
    EXPECT_EQ(d.Position(), 0u);
    const std::vector<int16_t> replay = codec::decodeAll(d).pcm;
    EXPECT_EQ(d.Position(), d.Length());
    if (TypeParam::replaysExactly) {
        EXPECT_EQ(replay, whole);
    } else {
        EXPECT_LE(replay.size(), whole.size());
        EXPECT_GE(replay.size() + d.Buffsize(), whole.size());
    }

    auto again = TypeParam::open(this->sound());
    Decoder& e = *again.decoder;
    std::vector<int16_t> buffer(e.Buffsize());
    ASSERT_GT(e.Decode(buffer.data()), 0u);
    const uint32_t middle = e.Position();
    e.Seek(e.Length());
    if (TypeParam::mayRefuseTheEnd && e.Position() == middle) return;
    EXPECT_EQ(e.Position(), e.Length());
    EXPECT_EQ(codec::decodeAll(e).counts, std::vector<uint32_t>{0});
    EXPECT_EQ(e.Position(), e.Length());
}

// What is no such file is refused (unless the library reads lazily); a
// damaged one may be refused too, or plays at most what the sound file
// holds and ends, and a seek back to the start ends again. Nothing is
// written to standard error, no descriptor stays open, and a borrowed source
// stays the caller's.
TYPED_TEST_P(DecoderContract, BrokenFilesAreRefusedOrEnd) {
    const std::vector<uint8_t> good = fixtures::ReadFile(this->sound());
    const size_t limit = this->whole().size();
    std::vector<uint8_t> text(5000);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("not a sound file at all\n"[i % 24]);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool damaged;  // else no such file at all
    } cases[] = {
        {"empty", {}, false},
        {"text", text, false},
        {"cut in half", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), true},
        {"scrambled middle", codec::scrambledMiddle(good), true},
    };
    const std::string file = this->path(std::string("broken") + TypeParam::extension);
    const int descriptors = codec::openDescriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fixtures::WriteFile(file, c.bytes));
        testing::internal::CaptureStderr();
        {
            auto o = TypeParam::open(file);
            Decoder& d = *o.decoder;
            if (!c.damaged) {
                EXPECT_EQ(d.GetIsInit(), TypeParam::opensGarbage);
            }
            if (d.GetIsInit()) {
                const codec::Decoded out = codec::decodeAll(d, 1000);
                EXPECT_FALSE(out.overflow);
                EXPECT_EQ(out.counts.back(), 0u);
                EXPECT_LE(out.pcm.size(), limit + d.Buffsize());
                d.Seek(0);
                EXPECT_EQ(codec::decodeAll(d, 1000).counts.back(), 0u);
            }
            o.decoder.reset();
            if (o.source) {
                EXPECT_TRUE(codec::stillOpen(*o.source));
            }
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(codec::openDescriptors(), descriptors);
    }
}

REGISTER_TYPED_TEST_SUITE_P(DecoderContract, DecodesToItsLengthThenStaysEnded, SeeksWithinTheLengthOnly,
                            BrokenFilesAreRefusedOrEnd);
