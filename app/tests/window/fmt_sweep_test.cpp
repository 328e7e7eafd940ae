// The page's own clock text (Fmt.hms) against the application's
// (text::fmt_time) for the same 32-bit seconds: a position label must not
// change form when a seek drag starts or ends.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QJSValue>
#include <QQmlComponent>
#include <QQmlEngine>
#include <gtest/gtest.h>

#include "shell/text_format.h"
#include "window_module.h"

namespace {

// Runs Fmt.hms over `values` inside the engine, one line per value.
std::vector<std::string> hms_all(QQmlEngine& engine, const std::vector<float>& values) {
  QQmlComponent c(&engine);
  c.setData(R"(import QtQml
import Quellmont
QtObject {
    function run(bytes) {
        const values = new Float32Array(bytes)
        const out = []
        for (let i = 0; i < values.length; ++i) out.push(Fmt.hms(values[i]))
        return out.join("\n")
    }
})",
            QUrl("qrc:/fmt_sweep.qml"));
  std::unique_ptr<QObject> obj(c.create());
  EXPECT_TRUE(obj) << c.errorString().toStdString();
  if (!obj) return {};
  // Read back through a Float32Array: each value widens to the double a
  // float property shows in the markup.
  const QByteArray bytes(reinterpret_cast<const char*>(values.data()), qsizetype(values.size() * sizeof(float)));
  QVariant joined;
  QMetaObject::invokeMethod(obj.get(), "run", Q_RETURN_ARG(QVariant, joined), Q_ARG(QVariant, QVariant(bytes)));
  std::vector<std::string> lines;
  const QStringList parts = joined.toString().split('\n');
  for (const QString& p : parts) lines.push_back(p.toStdString());
  return lines;
}

class FmtSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "ui_fmt_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }
  void SetUp() override { ui::prepare_engine(engine_); }
  QQmlEngine engine_;
};

TEST_F(FmtSweep, TableOfTexts) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, std::string>> cases = {
      {0.f, "0:00"},        {59.9f, "0:59"},      {61.f, "1:01"},     {600.f, "10:00"},
      {3599.5f, "59:59"},   {3600.f, "1:00:00"},  {3725.7f, "1:02:05"}, {90000.f, "25:00:00"},
      {-1.f, "0:00"},       {-0.f, "0:00"},       {NAN, "0:00"},      {inf, "0:00"},
      {-inf, "0:00"},       {1e-45f, "0:00"},     {86399.99f, "23:59:59"},
  };
  std::vector<float> in;
  for (const auto& c : cases) in.push_back(c.first);
  const auto got = hms_all(engine_, in);
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << cases[i].first;
}

// Doubles the markup computes (hover share × duration) that sit just below a
// minute or hour as doubles but round up to it as floats.
TEST_F(FmtSweep, RoundsToFloatFirst) {
  QQmlComponent c(&engine_);
  c.setData("import QtQml\nimport Quellmont\nQtObject { property var t: [Fmt.hms(3599.99996), Fmt.hms(59.999999),"
            " Fmt.pad2(0), Fmt.pad2(9), Fmt.pad2(10), Fmt.pad2(123), Fmt.pad2(-5)] }",
            QUrl("qrc:/fmt_round.qml"));
  std::unique_ptr<QObject> obj(c.create());
  ASSERT_TRUE(obj) << c.errorString().toStdString();
  EXPECT_EQ(obj->property("t").toStringList(),
            QStringList({"1:00:00", "1:00", "00", "09", "10", "123", "0-5"}));
  EXPECT_EQ(text::fmt_time(static_cast<float>(3599.99996)), "1:00:00");
}

// A million floats: random bit patterns below 2^32 s, dense runs around every
// minute and hour boundary of the first day, and the specials.
TEST_F(FmtSweep, AgreesWithApplicationText) {
  std::vector<float> in;
  in.reserve(1'000'100);
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> frac(0.f, 4294967040.f);
  std::uniform_real_distribution<float> small(0.f, 100000.f);
  for (int i = 0; i < 400'000; ++i) in.push_back(frac(rng));
  for (int i = 0; i < 300'000; ++i) in.push_back(small(rng));
  // Every float just around each whole minute of 30 hours.
  for (int m = 0; m <= 30 * 60 && in.size() < 999'900; ++m) {
    float f = static_cast<float>(m * 60);
    float lo = f, hi = f;
    for (int k = 0; k < 80; ++k) {
      lo = std::nextafter(lo, -1.f);
      hi = std::nextafter(hi, 1e30f);
      in.push_back(lo);
      in.push_back(hi);
    }
  }
  while (in.size() < 1'000'000) in.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
  const float inf = std::numeric_limits<float>::infinity();
  for (float f : {0.f, -0.f, NAN, inf, -inf, -1e-45f, 1e-45f, 4294967040.f, 3600.f, 3599.9998f})
    in.push_back(f);

  const auto got = hms_all(engine_, in);
  ASSERT_EQ(got.size(), in.size());
  int bad = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const float f = in[i];
    // Agreement holds below 2^32 s; random bit patterns above are only checked not to be empty.
    if (std::isfinite(f) && f >= 4294967296.f) {
      EXPECT_FALSE(got[i].empty());
      continue;
    }
    if (got[i] != text::fmt_time(f) && ++bad <= 10)
      ADD_FAILURE() << "hms(" << f << ") = " << got[i] << ", fmt_time = " << text::fmt_time(f);
  }
  EXPECT_EQ(bad, 0);
}

}  // namespace
