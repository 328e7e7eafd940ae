// Clock texts the page computes itself (seek bubble, dragged position).
// They must read exactly as the application's time texts for the same
// number, so the input is first rounded to the 32-bit float the
// application would have received.
pragma Singleton
import QtQml

QtObject {
    // "M:SS" below an hour, "H:MM:SS" from one on; "0:00" for negative,
    // NaN or infinite input. The fraction is always dropped.
    function hms(seconds) {
        const s = Math.fround(seconds)
        if (s < 0) return "0:00"
        // Only NaN and the infinities fail this.
        if (!(Math.abs(s - s) < 0.000001)) return "0:00"
        if (s >= 3600) {
            const h = Math.floor(s / 3600)
            const m = Math.floor(s / 60) % 60
            const sec = Math.floor(s) % 60
            return h.toFixed(0) + ":" + pad2(to_int(m)) + ":" + pad2(to_int(sec))
        }
        let m = Math.floor(s / 60) % 60
        let sec = Math.floor(s) % 60
        if (m < 0) m += 60
        if (sec < 0) sec += 60
        return to_int(m).toFixed(0) + ":" + pad2(to_int(sec))
    }

    // Two digits at least: "0" in front of anything below 10 (so -5 reads "0-5").
    function pad2(n) {
        return n < 10 ? "0" + n : "" + n
    }

    // Saturating conversion to a 32-bit integer, NaN as 0.
    function to_int(x) {
        if (isNaN(x)) return 0
        if (x >= 2147483647) return 2147483647
        if (x <= -2147483648) return -2147483648
        return Math.trunc(x)
    }
}
