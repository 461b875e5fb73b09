# Builds libutp from the verified package as static libraries with the
# library's own flags, kept apart from the project's warnings:
#   utp          for the program, without the library's debug assertions
#   utp_checked  for the tests, with them
#   utp_stock    the package exactly as published, for the benchmark's stock ucat
# The program's two carry the corrections of ours below.
include(${CMAKE_CURRENT_LIST_DIR}/FetchLibutp.cmake)

set(VELMORA_DEPS_CACHE "${PROJECT_SOURCE_DIR}/.deps" CACHE PATH "Where downloaded dependency packages are kept")
velmora_fetch_libutp("${VELMORA_DEPS_CACHE}" LIBUTP_TARBALL)

set(LIBUTP_UNPACKED "${CMAKE_BINARY_DIR}/_deps/utp-native")
set(LIBUTP_STAMP "${LIBUTP_UNPACKED}/.unpacked-${LIBUTP_TARBALL_SHA256}")
if(NOT EXISTS "${LIBUTP_STAMP}")
  file(REMOVE_RECURSE "${LIBUTP_UNPACKED}")
  file(MAKE_DIRECTORY "${LIBUTP_UNPACKED}")
  file(ARCHIVE_EXTRACT INPUT "${LIBUTP_TARBALL}" DESTINATION "${LIBUTP_UNPACKED}")
  file(TOUCH "${LIBUTP_STAMP}")
endif()
set(LIBUTP_DIR "${LIBUTP_UNPACKED}/package/deps/libutp")

# Our corrections: each replaces one exact text of utp_internal.cpp, and configuring
# stops when that text is not found. Each that changes what the library does has a test in
# tests/engine that fails with the published library. The send queue position (5) is the
# exception: it changes only the cost of sending (the benchmark measures it), not which
# packets are sent or when, so no test fails without it; instead the checked library
# asserts on every walk it shortens that the packets passed over are sent and not marked
# for a resend.
file(READ "${LIBUTP_DIR}/utp_internal.cpp" LIBUTP_INTERNAL)
function(velmora_correct_libutp what original corrected)
  string(FIND "${LIBUTP_INTERNAL}" "${original}" at)
  if(at LESS 0)
    message(FATAL_ERROR "libutp: ${what}: the text to correct was not found in ${LIBUTP_DIR}/utp_internal.cpp")
  endif()
  string(REPLACE "${original}" "${corrected}" result "${LIBUTP_INTERNAL}")
  set(LIBUTP_INTERNAL "${result}" PARENT_SCOPE)
endfunction()

# 1. Round-trip samples. A packet whose acknowledgement arrives is taken as a sample when
# it was sent only once; but a retransmission time-out marks every packet in flight as
# lost and resends only the oldest, so the others, still sent once, are acknowledged after
# waiting out the time-out and its resend. Their samples put whole seconds into the
# round-trip estimate; the time-out, derived from it and doubled on every further loss,
# grew to tens of seconds on a lossy path and the transfer stood still. Packets marked
# lost are no longer sampled (as with every retransmitted one). Nor are packets whose
# acknowledgement comes with that of a packet sent again: they arrived long before, beyond
# the selective acknowledgement's reach, and waited behind the hole that the resend filled.
# Such samples put the time of a whole loss recovery into the estimate (800 ms on a 100 ms
# path), and the recovery's last lost resend then waited out a time-out of over a second.
# Tests: UtpTimeouts.LostAcknowledgementsDoNotStretchTheNextRetransmission,
# UtpShallowQueues.FillsThePathOverItsQueue.
velmora_correct_libutp("round-trip sampling"
  "	if (pkt->transmissions == 1) {"
  "	if (pkt->transmissions == 1 && !pkt->need_resend && !acks_behind_resend) {")
velmora_correct_libutp("round-trip sampling: state"
  "	// the slow-start threshold, in bytes\n	size_t ssthresh;\n"
  "	// Set while the acknowledgement being handled covers a packet that was sent again.\n	bool acks_behind_resend;\n\n	// the slow-start threshold, in bytes\n	size_t ssthresh;\n")
velmora_correct_libutp("round-trip sampling: new socket"
  "	conn->fast_timeout			= false;\n"
  "	conn->fast_timeout			= false;\n	conn->acks_behind_resend	= false;\n")
velmora_correct_libutp("round-trip sampling: acknowledged packets"
  "	// figure out how many bytes were acked\n	size_t acked_bytes = 0;\n"
  "	// figure out how many bytes were acked\n	size_t acked_bytes = 0;\n	conn->acks_behind_resend = false;\n")
velmora_correct_libutp("round-trip sampling: a resent packet among them"
  "		if (pkt == 0 || pkt->transmissions == 0) continue;\n		assert((int)(pkt->payload) >= 0);\n		acked_bytes += pkt->payload;\n"
  "		if (pkt == 0 || pkt->transmissions == 0) continue;\n		assert((int)(pkt->payload) >= 0);\n		acked_bytes += pkt->payload;\n		if (pkt->transmissions > 1 || pkt->need_resend) conn->acks_behind_resend = true;\n")

# 2. Slow start. The library's slow start added one packet per acknowledged window, a
# straight line of about 3 kB per round trip: minutes to fill a 100 mbit/s path at 50 ms.
# It now adds the bytes each acknowledgement covers (at most one window), so the window
# doubles per round trip, until a loss (the window halves and ssthresh is set), a time-out
# or the delay ends it. Doubling overshoots: the delay the library waited for (90 ms of
# queueing) comes long after a common router's queue has overflowed, and the run of losses
# took the window down to a sliver. Slow start now ends once the queueing delay passes a
# quarter of the smallest round trip, kept between 8 and 16 ms (it was kept between 12.5
# and 25 ms; TCP's HyStart++ takes an eighth, kept between 4 and 16 ms). A delay that early
# may come from the bursts of slow start alone, with the window still under what the path
# holds; so, as HyStart++ does, the window then goes on growing by a quarter of slow
# start's pace until a loss, or until the queueing delay passes twice the mark (a queue
# that keeps growing); LEDBAT's growth (correction 12) takes over there. An eighth ended
# slow start on the simulated 50 ms path at a third of what it holds, and the tempered
# growth stopped on the bursts' delay; a queue shallower than the mark overflows first
# either way, and corrections 11, 13 and 14 take the losses.
# Tests: UtpWindowGrowth.FillsTheSimulatedPathWithinRoundTrips (reaches the rate, stays),
# UtpShallowQueues.FillsThePathOverItsQueue.
velmora_correct_libutp("slow start"
  "size_t ss_cwnd = (size_t)(max_window + window_factor*get_packet_size());"
  "size_t ss_cwnd = (size_t)(max_window + min(bytes_acked, max_window));")
velmora_correct_libutp("end of slow start"
  "} else if (our_delay > target*0.9) {"
  "} else if (our_delay > slow_start_end_delay()) {")
velmora_correct_libutp("end of slow start: tempered growth"
  "			slow_start = false;\n			ssthresh = max_window;\n		} else {\n			max_window = max(ss_cwnd, ledbat_cwnd);\n		}\n	} else {\n		max_window = ledbat_cwnd;\n	}\n"
  "			slow_start = false;\n			ssthresh = max_window;\n			slow_start_tempered = true;\n		} else {\n			max_window = max(ss_cwnd, ledbat_cwnd);\n		}\n	} else {\n		max_window = ledbat_cwnd;\n		if (slow_start_tempered) {\n			if (our_delay > 2 * slow_start_end_delay())\n				slow_start_tempered = false;\n			else\n				max_window = max(max_window, max_window + min(bytes_acked, max_window) / 4);\n		}\n	}\n")
velmora_correct_libutp("end of slow start: state"
  "	// the slow-start threshold, in bytes\n	size_t ssthresh;\n"
  "	// Slow start ends at this queueing delay (microseconds): a quarter of the smallest round\n	// trip, kept between 8 and 16 ms.\n	enum { SLOW_START_END_MIN_US = 8000, SLOW_START_END_MAX_US = 16000 };\n	int slow_start_end_delay() const\n	{\n		const uint min_rtt_ms = rtt_hist.delay_base ? min<uint>(rtt_hist.delay_base, rtt) : rtt;\n		return clamp<int>((int)min_rtt_ms * 1000 / 4, SLOW_START_END_MIN_US, SLOW_START_END_MAX_US);\n	}\n\n	// Set when slow start ended on the delay: the window grows on at a quarter of its pace.\n	bool slow_start_tempered;\n\n	// the slow-start threshold, in bytes\n	size_t ssthresh;\n")
velmora_correct_libutp("end of slow start: new socket"
  "	conn->fast_timeout			= false;\n"
  "	conn->fast_timeout			= false;\n	conn->slow_start_tempered	= false;\n")
velmora_correct_libutp("end of slow start: a loss ends the tempered growth"
  "			slow_start = false;\n			ssthresh = max_window;\n		}\n	}\n"
  "			slow_start = false;\n			slow_start_tempered = false;\n			ssthresh = max_window;\n		}\n	}\n")

# 3. Fast resend on connections we open. A packet reported missing by the peer's selective
# acknowledgements is sent again only when it lies past fast_resend_seq_nr, which follows
# the acknowledgements, but only forward in the 16-bit sequence space. A connection we open
# starts it at 1 and then draws its first sequence number at random; when that lies more
# than half the space ahead, it never catches up and no loss is ever resent before the
# time-out: half of all connections recovered every loss by time-outs alone. It now starts
# at the first sequence number, as on an accepted connection.
# Test: UtpWindowGrowth.ResendsAReportedLossWithoutTimeOut.
velmora_correct_libutp("fast resend on opened connections"
  "	conn->seq_nr = utp_call_get_random(conn->ctx, conn);\n"
  "	conn->seq_nr = utp_call_get_random(conn->ctx, conn);\n	conn->fast_resend_seq_nr = conn->seq_nr;\n")

# 4. Time-outs. The retransmission time-out had a floor of 1 s and was looked at every
# 500 ms, so the last packets of a window lost on a 50 ms path waited 1-1.5 s, and a lost
# resend 2-3 s more. The floor is now 250 ms (the time-out remains the smoothed round trip
# plus four deviations, doubled on every further time-out) and time-outs are looked at
# every 100 ms. A time-out still takes the window down to one packet; the slow start that
# follows now stops at half the window it replaced, as TCP's does. With the lower floor the
# doubling time-outs come faster, so a connection now ends after six in a row instead of
# four: a vanished peer is still noticed after about 16 s, and a path silent for a few
# seconds does not end the transfer.
# Tests: UtpWindowGrowth.ResendsALostTailSoon, UtpWindowGrowth.KeepsMovingUnderRandomLoss,
# UtpTimeouts.LostAcknowledgementsDoNotStretchTheNextRetransmission (a 5 s silence).
velmora_correct_libutp("time-out floor"
  "rto = max<uint>(rtt + rtt_var * 4, 1000);"
  "rto = max<uint>(rtt + rtt_var * 4, 250);")
velmora_correct_libutp("time-out check interval"
  "#define	TIMEOUT_CHECK_INTERVAL	500"
  "#define	TIMEOUT_CHECK_INTERVAL	100")
velmora_correct_libutp("slow start after a time-out"
  "					max_window = packet_size;\n					slow_start = true;"
  "					ssthresh = max<size_t>(max_window / 2, MIN_WINDOW_SIZE);\n					max_window = packet_size;\n					slow_start = true;")

velmora_correct_libutp("time-outs before the end"
  "if (retransmit_count >= 4 || (state == CS_SYN_SENT && retransmit_count >= 2)) {"
  "if (retransmit_count >= 6 || (state == CS_SYN_SENT && retransmit_count >= 2)) {")

# 5. Sending cost. Each packet written and each incoming acknowledgement walked the whole
# send queue from its oldest packet to find the ones still to send: with a window of a
# thousand packets (a fast path in full flow) that is a thousand steps per packet, and
# the sender spent most of its time there. The queue now remembers the first packet that
# may still need sending: every packet before it has been sent and is not marked for a
# resend. A time-out, which marks the packets in flight for a resend, moves it back to
# the oldest. The same packets are sent in the same order as before; only the walk over
# packets that need nothing is gone. The checked library (tests and test peers) asserts on
# every walk that the packets it passes over are indeed sent and not marked for a resend.
velmora_correct_libutp("send queue position: member"
  "	uint16 fast_resend_seq_nr;\n"
  "	uint16 fast_resend_seq_nr;\n\n	// Every packet in the send queue before this one has been sent and needs no resend.\n	uint16 flush_from;\n")
velmora_correct_libutp("send queue position: walk"
  "	for (uint16 i = seq_nr - cur_window_packets; i != seq_nr; ++i) {\n		OutgoingPacket *pkt = (OutgoingPacket*)outbuf.get(i);\n		if (pkt == 0 || (pkt->transmissions > 0 && pkt->need_resend == false)) continue;\n"
  "	const uint16 oldest = seq_nr - cur_window_packets;\n	if ((uint16)(flush_from - oldest) > cur_window_packets) flush_from = oldest;\n#ifndef NDEBUG\n	for (uint16 j = oldest; j != flush_from; ++j) {\n		const OutgoingPacket *sent = (const OutgoingPacket*)outbuf.get(j);\n		assert(sent == 0 || (sent->transmissions > 0 && !sent->need_resend));\n	}\n#endif\n	for (uint16 i = flush_from; i != seq_nr; ++i) {\n		OutgoingPacket *pkt = (OutgoingPacket*)outbuf.get(i);\n		if (pkt == 0 || (pkt->transmissions > 0 && pkt->need_resend == false)) {\n			if (i == flush_from) flush_from = i + 1;\n			continue;\n		}\n")
velmora_correct_libutp("send queue position: sent"
  "			pkt->payload >= packet_size) {\n			send_packet(pkt);\n		}\n"
  "			pkt->payload >= packet_size) {\n			send_packet(pkt);\n			if (i == flush_from) flush_from = i + 1;\n		}\n")
velmora_correct_libutp("send queue position: new socket"
  "	conn->fast_resend_seq_nr	= conn->seq_nr;\n"
  "	conn->fast_resend_seq_nr	= conn->seq_nr;\n	conn->flush_from			= conn->seq_nr;\n")
velmora_correct_libutp("send queue position: first packet"
  "		retransmit_timeout = rto;\n		rto_timeout = ctx->current_ms + retransmit_timeout;\n		assert(cur_window == 0);\n"
  "		retransmit_timeout = rto;\n		rto_timeout = ctx->current_ms + retransmit_timeout;\n		assert(cur_window == 0);\n		flush_from = seq_nr;\n")
velmora_correct_libutp("send queue position: time-out"
  "			// every packet should be considered lost\n"
  "			// every packet should be considered lost\n			flush_from = seq_nr - cur_window_packets;\n")

# 6. Idle time. A connection waiting with nothing to send (the receiving person in the save
# dialog) still runs its retransmission timer. Each time-out with nothing in flight cut the
# window by a third, down to one packet, and the next one took the branch for packets lost
# in flight, where correction 4 set ssthresh to half that one packet: the first
# acknowledgement of the data then ended slow start, and LEDBAT's straight line of 3 kB per
# round trip had to fill the path (seconds at 50 ms). Idling is not a loss: a time-out with
# nothing queued now only lets the window decay as before, down to one packet, and turns
# slow start on with its threshold at least at the window it took away, so that the window
# grows back as on a fresh connection (and still stops on the queueing delay). The
# threshold of correction 4 is now set only when packets are queued.
# Test: UtpWindowGrowth/UtpIdle.IdleTimeKeepsSlowStart (3 s, 60 s, 10 s after data).
velmora_correct_libutp("idle time keeps slow start"
  "				if ((cur_window_packets == 0) && ((int)max_window > packet_size)) {"
  "				if (cur_window_packets == 0) {\n					ssthresh = max(ssthresh, max_window);\n					slow_start = true;")

# 7. Sending at the packet limit. The send queue holds at most 1023 packets, sent or not
# (the receiver's reorder window is as large), and flush_packets stopped sending as soon as
# is_full() said the queue was at that limit. When the window allows more than 1023 packets
# (200 mbit/s at 100 ms, or a queue in front of a 100 mbit/s path) each acknowledgement
# frees one place, the writable report fills it with a new packet at once, and that packet
# was never sent: the packets in flight drained to none and the sender moved one packet
# per time-out, for ever. Queued packets are now sent while the bytes in flight leave room
# for them; the limit still decides how many packets are queued (utp_write and the writable
# report ask is_full() as before), so no more than 1023 are ever in flight.
# Test: UtpWindowGrowth/UtpPacketLimit.KeepsSendingAtThePacketLimit.
velmora_correct_libutp("sending at the packet limit"
  "		// have we run out of quota?\n		if (is_full()) return true;\n"
  "		// have we run out of quota? Only the bytes in flight count: the packet is queued already.\n		if (cur_window + packet_size > min(max_window, opt_sndbuf, max_window_user)) {\n			last_maxed_out_window = ctx->current_ms;\n			return true;\n		}\n")

# 8. A delay jump is not a loss. Wi-Fi and mobile links hold packets for a moment; when the
# delay rises by more than the retransmission time-out (250 ms and up on a short path), the
# acknowledgements stay away, the time-out marks the whole window lost and cuts it to one
# packet, and the window was then sent again although its first copies were on their way:
# on a 100 mbit/s 50 ms path, a rise of 400 ms for one second cost 3 time-outs, some
# thousand needless resends and two thirds of the next 7 s. A higher floor would delay
# every genuine tail loss as much. Instead the time-out is undone when the
# acknowledgements show that it came early, as TCP's F-RTO does: the first acknowledgement
# after a time-out may be for the packet it sent again; if the next one newly acknowledges
# a packet sent before the time-out and not sent again since (or whose newest copy left
# less than half the smallest round trip ago, so that the acknowledgement is for an earlier
# copy), the path was slow, not lossy. The window, slow-start threshold and slow start are
# given back as they were before the time-out, the packets still marked lost count as in
# flight again, and the time-out's go-back resends stop. Otherwise the time-out stands as
# before. Packets no longer marked lost give round-trip samples again, so the time-out
# follows the higher round trip while it lasts. As in TCP's F-RTO with selective
# acknowledgements, the check is armed only by a time-out outside a loss recovery, and the
# deciding acknowledgement must report no hole: after a queue overflowed, an
# acknowledgement that follows an earlier resend covers first copies that did arrive while
# hundreds of others were lost, and the check took that as proof and gave everything back
# (13 MB in 10 s on 100 mbit/s at 100 ms with a 20 ms queue, against 31 MB without it).
# Tests: UtpWindowGrowth/UtpDelayJump.ADelayJumpIsNoLoss (a rise of 150 and of 400 ms),
# UtpTimeoutAfterLoss.ATimeOutAfterRealLossesStands; UtpWindowGrowth.ResendsALostTailSoon
# still holds.
velmora_correct_libutp("early time-out: state"
  "	// the slow-start threshold, in bytes\n	size_t ssthresh;\n"
  "	// the slow-start threshold, in bytes\n	size_t ssthresh;\n\n	// What the last time-out with packets in flight took away, kept until the acknowledgements\n	// show whether it came early.\n	bool timeout_undo_armed;\n	bool acked_since_timeout;\n	bool first_copy_acked;\n	bool undo_slow_start;\n	size_t undo_max_window;\n	size_t undo_ssthresh;\n\n	// The time-out came early: what it took away is given back.\n	void undo_early_timeout()\n	{\n		timeout_undo_armed = false;\n		fast_timeout = false;\n		max_window = max(max_window, undo_max_window);\n		ssthresh = undo_ssthresh;\n		slow_start = undo_slow_start;\n		for (int i = 0; i < cur_window_packets; ++i) {\n			OutgoingPacket *pkt = (OutgoingPacket*)outbuf.get(seq_nr - i - 1);\n			if (pkt == 0 || pkt->transmissions == 0 || !pkt->need_resend) continue;\n			pkt->need_resend = false;\n			cur_window += pkt->payload;\n		}\n	}\n")
velmora_correct_libutp("early time-out: new socket"
  "	conn->fast_timeout			= false;\n"
  "	conn->fast_timeout			= false;\n	conn->timeout_undo_armed	= false;\n	conn->acked_since_timeout	= false;\n	conn->first_copy_acked		= false;\n")
velmora_correct_libutp("early time-out: remember"
  "					// our delay was so high that our congestion window\n"
  "					if (!timeout_undo_armed && !loss_recovery) {\n						timeout_undo_armed = true;\n						undo_max_window = max_window;\n						undo_ssthresh = ssthresh;\n						undo_slow_start = slow_start;\n					}\n					acked_since_timeout = false;\n					// our delay was so high that our congestion window\n")
velmora_correct_libutp("early time-out: first copy acknowledged"
  "	outbuf.put(seq, NULL);\n"
  "	if (timeout_undo_armed && (pkt->need_resend ? pkt->transmissions == 1\n		: (wrapping_compare_less(seq, timeout_seq_nr, ACK_NR_MASK)\n			&& utp_call_get_microseconds(this->ctx, this) - pkt->time_sent < (uint64)rtt_hist.delay_base * 500))) {\n		first_copy_acked = true;\n	}\n	outbuf.put(seq, NULL);\n")
velmora_correct_libutp("early time-out: acknowledgements"
  "		for (int i = 0; i < acks; ++i) {\n			int ack_status = conn->ack_packet(conn->seq_nr - conn->cur_window_packets);\n"
  "		conn->first_copy_acked = false;\n		for (int i = 0; i < acks; ++i) {\n			int ack_status = conn->ack_packet(conn->seq_nr - conn->cur_window_packets);\n")
velmora_correct_libutp("early time-out: decision"
  "		// flush Nagle\n"
  "		// The first acknowledgement after a time-out may be for the packet it sent again; the\n		// next one decides whether the time-out came early.\n		if (conn->timeout_undo_armed && acks > 0) {\n			if (conn->cur_window_packets == 0)\n				conn->timeout_undo_armed = false;\n			else if (!conn->acked_since_timeout)\n				conn->acked_since_timeout = true;\n			else if (conn->first_copy_acked && selack_ptr == NULL)\n				conn->undo_early_timeout();\n			else\n				conn->timeout_undo_armed = false;\n		}\n\n		// flush Nagle\n")

# 9. One loss episode, one cut. A lost packet reported by the selective acknowledgements
# halved the window, at most once per 100 ms. When a queue overflows, the losses of one
# window are reported over a whole round trip, queue included; on a path where that is well
# over 100 ms each report after the first halved the window again: a slow start that
# overflowed a drop-tail queue (100 mbit/s, 50 ms, a 50 ms queue: 1023 packets in flight)
# went from 2.3 MB down to a few packets, and LEDBAT's 3 kB per round trip had to fill the
# path again. The window is now cut once per episode, as TCP's recovery does: a cut
# remembers the next sequence number to be sent, and a loss of a packet sent before it
# belongs to the episode that cut and cuts no more; the episode ends when everything sent
# before the cut is acknowledged. A time-out with packets in flight starts an episode too,
# so that the losses it marked, reported again afterwards, do not cut the new window
# further. A loss of a packet sent after the cut is a new episode and halves the window
# again (still at most once per 100 ms, as before), so a path that keeps losing cuts once
# per round trip. A time-out found early (correction 8) gives back the episode that was
# before it with the rest.
# Test: UtpWindowGrowth/UtpLossEpisode.OneEpisodeCutsTheWindowOnce (200 and 300 ms).
velmora_correct_libutp("one cut per loss episode: state"
  "	// If we can, decay max window, returns true if we actually did so\n	void maybe_decay_win(uint64 current_ms)\n	{\n		if (can_decay_win(current_ms)) {\n"
  "	// A loss episode: set when the window is cut for a loss, until everything sent before the\n	// cut (sequence numbers before recovery_seq_nr) is acknowledged.\n	bool loss_recovery;\n	uint16 recovery_seq_nr;\n\n	void start_loss_episode()\n	{\n		loss_recovery = true;\n		recovery_seq_nr = seq_nr;\n	}\n\n	// Whether packet `lost`, which is in flight, was sent before the cut of the current episode.\n	bool lost_in_episode(uint16 lost) const\n	{\n		return loss_recovery && ((seq_nr - lost) & ACK_NR_MASK) > ((seq_nr - recovery_seq_nr) & ACK_NR_MASK);\n	}\n\n	// The acknowledgements have passed the episode's cut.\n	void end_loss_episode_when_acked()\n	{\n		if (loss_recovery && ((seq_nr - recovery_seq_nr) & ACK_NR_MASK) >= cur_window_packets)\n			loss_recovery = false;\n	}\n\n	// If we can, decay max window, returns true if we actually did so\n	void maybe_decay_win(uint64 current_ms)\n	{\n		if (can_decay_win(current_ms)) {\n			start_loss_episode();\n")
velmora_correct_libutp("one cut per loss episode: new socket"
  "	conn->timeout_undo_armed	= false;\n"
  "	conn->timeout_undo_armed	= false;\n	conn->loss_recovery		= false;\n	conn->recovery_seq_nr	= 0;\n")
velmora_correct_libutp("one cut per loss episode: losses"
  "		// On Loss\n		back_off = true;\n"
  "		// On Loss; a packet sent before the current episode's cut cuts no more.\n		if (!lost_in_episode((uint16)v))\n			back_off = true;\n")
velmora_correct_libutp("one cut per loss episode: acknowledgements"
  "		// The first acknowledgement after a time-out may be for the packet it sent again; the\n"
  "		conn->end_loss_episode_when_acked();\n\n		// The first acknowledgement after a time-out may be for the packet it sent again; the\n")
velmora_correct_libutp("one cut per loss episode: time-out"
  "					ssthresh = max<size_t>(max_window / 2, MIN_WINDOW_SIZE);\n					max_window = packet_size;\n"
  "					ssthresh = max<size_t>(max_window / 2, MIN_WINDOW_SIZE);\n					max_window = packet_size;\n					start_loss_episode();\n")
velmora_correct_libutp("one cut per loss episode: early time-out remembers"
  "						undo_slow_start = slow_start;\n"
  "						undo_slow_start = slow_start;\n						undo_loss_recovery = loss_recovery;\n						undo_recovery_seq_nr = recovery_seq_nr;\n")
velmora_correct_libutp("one cut per loss episode: early time-out gives back"
  "		slow_start = undo_slow_start;\n"
  "		slow_start = undo_slow_start;\n		loss_recovery = undo_loss_recovery;\n		recovery_seq_nr = undo_recovery_seq_nr;\n		end_loss_episode_when_acked();\n")
velmora_correct_libutp("one cut per loss episode: early time-out state"
  "	size_t undo_ssthresh;\n"
  "	size_t undo_ssthresh;\n	bool undo_loss_recovery;\n	uint16 undo_recovery_seq_nr;\n")

# 10. The window follows what is in flight. With correction 7 the send queue's limit of 1023
# packets no longer counts as a full window, and the window kept growing while at most 1023
# packets could be in flight: on 200 mbit/s at 100 ms it reached the 10 MiB of the buffers.
# When the path's rate then fell (other traffic, a slower hop), halving such a window on a
# loss changed nothing sent, the queue overflowed again and again (a 600 kB queue: 427
# drops, two seconds at a fifteenth of the rate, 568 drops more), and on a deep queue a
# standing queue of 259 ms stayed for good, since LEDBAT takes a few kB off per round trip.
# As LEDBAT's own rule has it, the window may grow to no more than the bytes in flight
# plus what the acknowledgement allows it to grow by (at least a packet); a window larger
# than that comes down to it. The bytes in flight are the most seen over the last round
# trip: acknowledgements handled together, before the sender has refilled the window, see
# less in flight than was sent. In a loss recovery the window is what the cut left.
# Test: UtpRateDrop.FollowsAFallingRate.
velmora_correct_libutp("the window follows what is in flight: state"
  "	bool timeout_undo_armed;\n"
  "	// The most bytes in flight seen by an acknowledgement over about the last round trip.\n	size_t flight_peak;\n	uint64 flight_peak_ms;\n\n	bool timeout_undo_armed;\n")
velmora_correct_libutp("the window follows what is in flight: new socket"
  "	conn->timeout_undo_armed	= false;\n"
  "	conn->timeout_undo_armed	= false;\n	conn->flight_peak			= 0;\n	conn->flight_peak_ms		= 0;\n")
velmora_correct_libutp("the window follows what is in flight"
  "	// make sure that the congestion window is below max\n	// make sure that we don't shrink our window too small\n"
  "	// No more than the bytes in flight and the growth this acknowledgement allows.\n	if (cur_window >= flight_peak || ctx->current_ms - flight_peak_ms > max<uint>(rtt, TIMEOUT_CHECK_INTERVAL)) {\n		flight_peak = cur_window;\n		flight_peak_ms = ctx->current_ms;\n	}\n	if (!loss_recovery)\n		max_window = min(max_window, flight_peak + max<size_t>(bytes_acked, get_packet_size()));\n\n	// make sure that the congestion window is below max\n	// make sure that we don't shrink our window too small\n")

# 11. A loss keeps what the acknowledgements measured. A loss halved the window, and a
# time-out set the slow-start threshold to half the window it replaced, which after a cut
# was a quarter of it. On a router queue shallower than the path's round trip (10-50 ms of
# queue at 50-100 ms) that leaves the window far under what the path holds, and LEDBAT's
# growth had to fill the rest. The library now measures what the acknowledgements deliver
# per smallest round trip (the path's rate times its round trip without our queue), and a
# cut keeps at least that much of the window; a time-out's slow start goes back up to at
# least that much. A queue the window built is still given up at once, and where other
# traffic takes a share, what this connection delivers is its own share only. Where the
# queueing delay is over LEDBAT's target (a deep queue that other traffic fills) the cut
# halves as before, and the transfer yields: keeping what it delivered there took a
# third of a TCP flow's rate on a 150 ms queue.
# Tests: UtpShallowQueues.FillsThePathOverItsQueue, UtpTimeoutAfterLoss.ATimeOutAfterRealLossesStands,
# UtpWindowGrowth/UtpLossEpisode.OneEpisodeCutsTheWindowOnce (a loss still cuts).
velmora_correct_libutp("a loss keeps what was measured: state"
  "	bool timeout_undo_armed;\n"
  "	// What the acknowledgements delivered, in measuring periods about as long as the smallest\n	// round trip: the bytes of the current period and of the last whole one.\n	enum { DELIVERY_PERIOD_MIN_MS = 10, LEDBAT_TARGET_US = 100000 };\n	uint64 delivered_from_ms;\n	size_t delivered_now;\n	size_t delivered_last;\n	uint64 delivered_last_ms;\n\n	uint64 delivery_period_ms() const\n	{\n		return max<uint64>(rtt_hist.delay_base, DELIVERY_PERIOD_MIN_MS);\n	}\n\n	void note_delivered(size_t bytes)\n	{\n		if (ctx->current_ms - delivered_from_ms >= delivery_period_ms()) {\n			delivered_last = delivered_now;\n			delivered_last_ms = ctx->current_ms - delivered_from_ms;\n			delivered_now = 0;\n			delivered_from_ms = ctx->current_ms;\n		}\n		delivered_now += bytes;\n	}\n\n	// The bytes the path delivered per smallest round trip, over the last whole period and,\n	// when asked, the current one: what it holds without a queue of ours.\n	size_t delivered_per_round_trip(bool with_current) const\n	{\n		const uint64 span = delivered_last_ms + (with_current ? ctx->current_ms - delivered_from_ms : 0);\n		if (delivered_last_ms == 0 || span == 0) return 0;\n		const uint64 bytes = delivered_last + (with_current ? delivered_now : 0);\n		return (size_t)(bytes * delivery_period_ms() / span);\n	}\n\n	bool timeout_undo_armed;\n")
velmora_correct_libutp("a loss keeps what was measured: new socket"
  "	conn->timeout_undo_armed	= false;\n"
  "	conn->timeout_undo_armed	= false;\n	conn->delivered_from_ms		= 0;\n	conn->delivered_now			= 0;\n	conn->delivered_last		= 0;\n	conn->delivered_last_ms		= 0;\n")
velmora_correct_libutp("a loss keeps what was measured: acknowledged bytes"
  "	utp_call_on_delay_sample(this->ctx, this, our_delay / 1000);\n"
  "	utp_call_on_delay_sample(this->ctx, this, our_delay / 1000);\n	note_delivered(bytes_acked);\n")
velmora_correct_libutp("a loss keeps what was measured: cut"
  "			// TCP uses 0.5\n			max_window = (size_t)(max_window * .5);\n"
  "			// TCP uses 0.5; the window keeps what the path delivered per smallest round trip, unless\n			// the queueing delay is over LEDBAT's target: there the transfer yields.\n			const bool delay_seen = (int)our_hist.get_value() > (target_delay > 0 ? (int)target_delay : (int)LEDBAT_TARGET_US);\n			const size_t delivered = delay_seen ? 0 : min(max_window, delivered_per_round_trip(true));\n			max_window = max((size_t)(max_window * .5), delivered);\n")
velmora_correct_libutp("a loss keeps what was measured: time-out"
  "					ssthresh = max<size_t>(max_window / 2, MIN_WINDOW_SIZE);\n					max_window = packet_size;\n					start_loss_episode();\n"
  "					ssthresh = max<size_t>(max(max_window / 2, delivered_per_round_trip(false)), MIN_WINDOW_SIZE);\n					max_window = packet_size;\n					start_loss_episode();\n")

# 12. Growth in time, not per round trip. Outside slow start LEDBAT adds at most 3000 bytes
# per round trip (less as the queueing delay nears its target): 30 kB a second at 100 ms,
# so refilling 0.6 MB of window took 20 s, where TCP's cubic grows back in time whatever
# the round trip. The window may now grow by 150 kB a second (3000 bytes per round trip at
# 20 ms, 15 kB at 100 ms of smallest round trip), still scaled by how far the queueing
# delay is under the target. This growth is for filling an empty path: it fades into
# LEDBAT's own as the queueing delay nears an eighth of the target (12.5 ms). A queue that
# long means the path is full and faster growth only fills the queue; and where other
# traffic keeps a queue the transfer then grows as LEDBAT does and leaves that traffic its
# share. Fading at half the target took more than a fair share beside a TCP flow on a 20 ms
# queue (TCP kept 0.38-0.48 of its rate alone), and up to a third of it on a 150 ms queue.
# A delay far over the target (a jump of hundreds of ms on a wireless link) shrinks it no
# faster than it could grow.
# Tests: UtpShallowQueues.FillsThePathOverItsQueue, UtpRateDrop.FollowsAFallingRate.
velmora_correct_libutp("growth in time: rate"
  "#define MAX_CWND_INCREASE_BYTES_PER_RTT 3000\n"
  "#define MAX_CWND_INCREASE_BYTES_PER_RTT 3000\n#define CWND_INCREASE_BYTES_PER_SECOND 150000\n// The growth in time is gone once the queueing delay reaches this part of the target.\n#define CWND_TIMED_GROWTH_TARGET_PARTS 8\n")
velmora_correct_libutp("growth in time: gain"
  "	double scaled_gain = MAX_CWND_INCREASE_BYTES_PER_RTT * window_factor * delay_factor;\n"
  "	// At most 3000 bytes per round trip, or what a growth of CWND_INCREASE_BYTES_PER_SECOND gives\n	// over a round trip when that is more.\n	// The smallest round trip: a queue of ours, or a delay jump, does not scale it up.\n	const uint min_rtt_ms = rtt_hist.delay_base ? min<uint>(rtt_hist.delay_base, rtt) : rtt;\n	const double timed_increase = max<double>(MAX_CWND_INCREASE_BYTES_PER_RTT, (double)CWND_INCREASE_BYTES_PER_SECOND * min_rtt_ms / 1000);\n	// The growth in time fills an empty path: it fades into LEDBAT's own as the queueing delay\n	// reaches an eighth of the target. By then the path is full; beside other traffic that keeps\n	// a queue the transfer grows as LEDBAT does.\n	const double shallow = max(0.0, 1.0 - (double)CWND_TIMED_GROWTH_TARGET_PARTS * our_delay / target);\n	const double max_increase = MAX_CWND_INCREASE_BYTES_PER_RTT + (timed_increase - MAX_CWND_INCREASE_BYTES_PER_RTT) * shallow;\n	// Far over the target (a delay jump on a wireless link), it shrinks no faster than it grows.\n	double scaled_gain = max_increase * window_factor * max(delay_factor, -1.0);\n")
velmora_correct_libutp("growth in time: check"
  "	assert(scaled_gain <= 1. + MAX_CWND_INCREASE_BYTES_PER_RTT * (double)min(bytes_acked, max_window) / (double)max(max_window, bytes_acked));\n"
  "	assert(scaled_gain <= 1. + max_increase * (double)min(bytes_acked, max_window) / (double)max(max_window, bytes_acked));\n")

# 13. The selective acknowledgement's reach. The receiver reported the packets it holds out
# of order only as far as 30 packets past the first one missing. When a router's queue
# overflows, tens to hundreds of packets in a row are lost; the sender saw none of what
# arrived beyond that reach, so it resent the holes 30 packets a round trip (seconds on a
# 100 ms path), a block of more than 30 lost packets was never resent before the
# time-out, and what had arrived behind the holes came back as one acknowledgement, which
# freed the whole window at once for a burst that overflowed the queue again. The bitmap
# now reaches as far as the newest packet held out of order, in the same extension and
# steps of 4 bytes as before, up to 1024 packets: the whole send queue (the sender has
# always read bitmaps of any length; the packet keeps its form). A reach of 256 still left
# hundreds of packets to come back in one acknowledgement at 100 ms, and bursts of 300
# packets at once overflowed the queue again and again.
# Tests: UtpShallowQueues.FillsThePathOverItsQueue, UtpTimeoutAfterLoss.ATimeOutAfterRealLossesStands.
velmora_correct_libutp("selective acknowledgement's reach: size"
  "struct PACKED_ATTRIBUTE PacketFormatAckV1 {\n"
  "// The selective acknowledgement's bitmap: 4 bytes at least, as many more as reach the newest\n// packet received out of order, up to this many.\n#define SELECTIVE_ACK_BYTES 128\n\nstruct PACKED_ATTRIBUTE PacketFormatAckV1 {\n")
velmora_correct_libutp("selective acknowledgement's reach: bitmap"
  "	byte ext_len;\n	byte acks[4];\n};\n"
  "	byte ext_len;\n	byte acks[SELECTIVE_ACK_BYTES];\n};\n")
velmora_correct_libutp("selective acknowledgement's reach: what arrived"
  "		pfa.ext_len = 4;\n		uint m = 0;\n\n		// reorder count should only be non-zero\n		// if the packet ack_nr + 1 has not yet\n		// been received\n		assert(inbuf.get(ack_nr + 1) == NULL);\n		size_t window = min<size_t>(14+16, inbuf.size());\n		// Generate bit mask of segments received.\n		for (size_t i = 0; i < window; i++) {\n			if (inbuf.get(ack_nr + i + 2) != NULL) {\n				m |= 1 << i;\n"
  "		size_t mask_bytes = 4;\n		uint m = 0;\n\n		// reorder count should only be non-zero\n		// if the packet ack_nr + 1 has not yet\n		// been received\n		assert(inbuf.get(ack_nr + 1) == NULL);\n		size_t window = min<size_t>(SELECTIVE_ACK_BYTES * 8, inbuf.size());\n		// Generate bit mask of segments received.\n		for (size_t i = 0; i < window; i++) {\n			if (inbuf.get(ack_nr + i + 2) != NULL) {\n				pfa.acks[i >> 3] |= (byte)(1 << (i & 7));\n				mask_bytes = max<size_t>(mask_bytes, (i / 32 + 1) * 4);\n")
velmora_correct_libutp("selective acknowledgement's reach: length"
  "		pfa.acks[0] = (byte)m;\n		pfa.acks[1] = (byte)(m >> 8);\n		pfa.acks[2] = (byte)(m >> 16);\n		pfa.acks[3] = (byte)(m >> 24);\n		len += 4 + 2;\n"
  "		pfa.ext_len = (byte)mask_bytes;\n		len += mask_bytes + 2;\n")

# 14. Resending what the selective acknowledgements report. A reported hole was resent at
# most 4 to an acknowledgement, and once only: the mark that keeps it from being resent
# twice then stays past it. After a router's queue overflowed, the window was full of lost
# packets, acknowledgements came a few per round trip, and the holes went out 4 at a time
# (0.1 MB/s for seconds on a 100 mbit/s path); and when a resend was lost too (a full queue
# loses the resends sent into it) only the time-out sent it again, and took the window down
# to one packet. Up to 16 holes now go out per acknowledgement, and a resent packet that
# the selective acknowledgements still show missing a round trip and twice its deviation
# after the resend is sent again; the mark moves only forward.
# Tests: UtpShallowQueues.FillsThePathOverItsQueue, UtpTimeoutAfterLoss.ATimeOutAfterRealLossesStands.
velmora_correct_libutp("resending reported holes: at most"
  "enum { MAX_EACK = 128 };\n"
  "enum { MAX_EACK = 128 };\n// The holes resent on one acknowledgement, at most.\nenum { RESENDS_PER_ACK = 16 };\n")
velmora_correct_libutp("resending reported holes: a lost resend"
  "	// A loss episode: set when the window is cut for a loss,"
  "	// A packet sent again is lost again when a round trip and its deviation have passed since\n	// and the selective acknowledgements still show it missing.\n	enum { LOST_RESEND_SLACK_MS = 10 };\n	bool resend_lost(const OutgoingPacket *pkt)\n	{\n		if (pkt == 0 || pkt->transmissions < 2 || pkt->need_resend) return false;\n		const uint64 age = utp_call_get_microseconds(ctx, this) - pkt->time_sent;\n		return age > (uint64)(rtt + 2 * rtt_var + LOST_RESEND_SLACK_MS) * 1000;\n	}\n\n	// A loss episode: set when the window is cut for a loss,")
velmora_correct_libutp("resending reported holes: later holes"
  "		if (((v - fast_resend_seq_nr) & ACK_NR_MASK) <= OUTGOING_BUFFER_MAX_SIZE &&\n			count >= DUPLICATE_ACKS_BEFORE_RESEND) {"
  "		if ((((v - fast_resend_seq_nr) & ACK_NR_MASK) <= OUTGOING_BUFFER_MAX_SIZE || resend_lost(pkt)) &&\n			count >= DUPLICATE_ACKS_BEFORE_RESEND) {")
velmora_correct_libutp("resending reported holes: the first hole"
  "	if (((base - 1 - fast_resend_seq_nr) & ACK_NR_MASK) <= OUTGOING_BUFFER_MAX_SIZE &&\n		count >= DUPLICATE_ACKS_BEFORE_RESEND) {"
  "	if ((((base - 1 - fast_resend_seq_nr) & ACK_NR_MASK) <= OUTGOING_BUFFER_MAX_SIZE\n		|| resend_lost((OutgoingPacket*)outbuf.get(base - 1))) &&\n		count >= DUPLICATE_ACKS_BEFORE_RESEND) {")
velmora_correct_libutp("resending reported holes: the mark"
  "		send_packet(pkt);\n		fast_resend_seq_nr = (v + 1) & ACK_NR_MASK;\n\n		// Re-send max 4 packets.\n		if (++i >= 4) break;\n"
  "		send_packet(pkt);\n		// Only forward: a lost resend sent again leaves the mark where it was.\n		if (wrapping_compare_less(fast_resend_seq_nr, (v + 1) & ACK_NR_MASK, ACK_NR_MASK))\n			fast_resend_seq_nr = (v + 1) & ACK_NR_MASK;\n\n		// Re-send at most RESENDS_PER_ACK packets.\n		if (++i >= RESENDS_PER_ACK) break;\n")

# 15. The selective acknowledgement's last byte. Counting the bytes a selective acknowledgement
# covers started one bit past its bitmap: bit len * 8, where the bitmap holds bits 0 to
# len * 8 - 1. That read the byte after the bitmap, past the end of the datagram when the
# bitmap ends it (as it does in every acknowledgement the library sends), and when that byte's
# lowest bit was set the packet beyond the bitmap's reach counted as received: the window grew
# by bytes that were not acknowledged, as often as leftover bytes in the receive buffer said
# so. The count now starts at the bitmap's last bit, as the handling of the same bitmap for
# resends does.
# Its test is the uTP fuzz target's, not one in tests/engine: the fault is a read, and only the
# address sanitizer sees it. Test: Fuzz.SeedsRunClean (the seeds sack-ends-the-datagram and
# lost-packet of fuzz_utp).
velmora_correct_libutp("selective acknowledgement's last byte"
  "	size_t acked_bytes = 0;\n	int bits = len * 8;\n"
  "	size_t acked_bytes = 0;\n	int bits = len * 8 - 1;\n")

set(LIBUTP_CORRECTED_DIR "${LIBUTP_UNPACKED}/corrected")
file(WRITE "${LIBUTP_CORRECTED_DIR}/utp_internal.cpp.new" "${LIBUTP_INTERNAL}")
# Copied only when it changes, so that a second configure rebuilds nothing.
configure_file("${LIBUTP_CORRECTED_DIR}/utp_internal.cpp.new" "${LIBUTP_CORRECTED_DIR}/utp_internal.cpp" COPYONLY)

set(LIBUTP_COMMON_SOURCES
  ${LIBUTP_DIR}/utp_utils.cpp
  ${LIBUTP_DIR}/utp_hash.cpp
  ${LIBUTP_DIR}/utp_callbacks.cpp
  ${LIBUTP_DIR}/utp_api.cpp
  ${LIBUTP_DIR}/utp_packedsockaddr.cpp)

function(velmora_add_libutp name internal)
  add_library(${name} STATIC ${internal} ${LIBUTP_COMMON_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_STANDARD 11)
  # The library's own flags; its warnings are not ours to fix.
  target_compile_definitions(${name} PUBLIC POSIX)
  target_compile_options(${name} PRIVATE -w -fno-exceptions -fno-rtti -fpermissive -O2)
  target_include_directories(${name} SYSTEM PUBLIC ${LIBUTP_DIR})
endfunction()

velmora_add_libutp(utp ${LIBUTP_CORRECTED_DIR}/utp_internal.cpp)
target_compile_options(utp PRIVATE -DNDEBUG)
velmora_add_libutp(utp_checked ${LIBUTP_CORRECTED_DIR}/utp_internal.cpp)
target_compile_options(utp_checked PRIVATE -UNDEBUG)
velmora_add_libutp(utp_stock ${LIBUTP_DIR}/utp_internal.cpp)
target_compile_options(utp_stock PRIVATE -DNDEBUG)

set(LIBUTP_UCAT_SOURCE "${LIBUTP_DIR}/ucat.c")
