-- zelk.lua: a dissector for zelk's framed TCP traffic, for tshark and Wireshark.
--
--   tshark -X lua_script:zelk.lua -r capture.pcap -d tcp.port==7000,zelk
--
-- A frame is an 8-byte header, then the payload:
--   offset 0  length    signed 32-bit, little-endian: the payload's length, valid 1..65544
--   offset 4  comp      the frame's code, one byte (shown signed, as the Java API has it)
--   offset 5  reserved  three bytes the receiver ignores
--   offset 8  payload   length bytes
-- Frames split across TCP segments are reassembled; several frames in one segment are each shown.
-- A payload that is text (UTF-8 without control characters but tab, carriage return and line
-- feed) is shown as text, any other in hex. A length outside 1..65544 is flagged (expert info
-- zelk.length.invalid, severity error): the receiver closes the connection there, so the rest
-- of that segment is shown unframed. A frame that its sender's FIN (or a reset) cut off before
-- it was whole is flagged on that packet (zelk.cut, severity error), with the bytes that came.
--
-- Requests and answers: the frames sent to the server's port (the port decoded as zelk) are
-- requests, those it sends back answers; the server answers each request in turn on its
-- connection, so the k-th answer of a connection answers its k-th request. An answer shows the
-- frame of its request (zelk.request_in) and the time between them (zelk.time); a request the
-- frame of its answer (zelk.response_in) once the answer has been seen, which in tshark takes
-- two passes (-2).
--
-- Fields: zelk.length, zelk.comp, zelk.reserved, zelk.payload, zelk.text, zelk.unframed,
-- zelk.request_in, zelk.response_in, zelk.time, zelk.cut, zelk.cut.length, zelk.cut.have.
-- Port 7000 (the tool's usual port) is decoded as zelk; another with -d tcp.port==P,zelk, or the
-- protocol preference zelk.port.

local zelk = Proto("zelk", "zelk framed TCP")

local HEADER_LENGTH = 8
local MIN_LENGTH = 1
local MAX_LENGTH = 65544
local DEFAULT_PORT = 7000
-- The most of a payload the Info column shows.
local INFO_TEXT = 40

local f_length = ProtoField.int32("zelk.length", "Length", base.DEC)
local f_comp = ProtoField.int8("zelk.comp", "Comp", base.DEC)
local f_reserved = ProtoField.bytes("zelk.reserved", "Reserved")
local f_payload = ProtoField.bytes("zelk.payload", "Payload")
local f_text = ProtoField.string("zelk.text", "Text")
local f_unframed = ProtoField.bytes("zelk.unframed", "Unframed bytes after an invalid length")
local f_request_in = ProtoField.framenum("zelk.request_in", "Request in", base.NONE,
  frametype.REQUEST)
local f_response_in = ProtoField.framenum("zelk.response_in", "Answer in", base.NONE,
  frametype.RESPONSE)
local f_time = ProtoField.relative_time("zelk.time", "Time since request")
local f_cut = ProtoField.string("zelk.cut", "Frame cut off")
local f_cut_length = ProtoField.int32("zelk.cut.length", "Length of the cut frame", base.DEC)
local f_cut_have = ProtoField.uint32("zelk.cut.have", "Bytes of it that came", base.DEC)
zelk.fields = { f_length, f_comp, f_reserved, f_payload, f_text, f_unframed, f_request_in,
  f_response_in, f_time, f_cut, f_cut_length, f_cut_have }

local e_invalid = ProtoExpert.new("zelk.length.invalid", "Length outside 1..65544",
  expert.group.MALFORMED, expert.severity.ERROR)
local e_cut = ProtoExpert.new("zelk.cut.expert", "Frame cut off by the end of the stream",
  expert.group.MALFORMED, expert.severity.ERROR)
zelk.experts = { e_invalid, e_cut }

zelk.prefs.port = Pref.uint("TCP port", DEFAULT_PORT, "Decode this TCP port as zelk")

local tcp_port = DissectorTable.get("tcp.port")
local registered_port = DEFAULT_PORT

function zelk.prefs_changed()
  if zelk.prefs.port ~= registered_port then
    tcp_port:remove(registered_port, zelk)
    registered_port = zelk.prefs.port
    tcp_port:add(registered_port, zelk)
  end
end

local tcp_stream = Field.new("tcp.stream")
local tcp_len = Field.new("tcp.len")
local tcp_fin = Field.new("tcp.flags.fin")
local tcp_reset = Field.new("tcp.flags.reset")

-- What the first pass learns, for every pass to show (a packet may be shown again, in any order).
-- streams[stream] = { server = port, asked = { requests not yet answered, oldest first } }
-- pairs["<packet>:<tvb length>:<offset>"] = { request = packet, delta = seconds } for an answer,
--   { response = packet } for a request (set once its answer is seen)
-- pending["<stream>:<source port>"] = the frame a direction has begun and not finished:
--   { packet, length (nil while the header is incomplete), comp, have (bytes that came) }
-- cuts[packet] = that frame, when the packet's FIN or reset ended the direction
local streams, pairs, pending, cuts = {}, {}, {}, {}

function zelk.init()
  streams, pairs, pending, cuts = {}, {}, {}, {}
end

local function first(field)
  local v = field()
  return v and v.value
end

-- Whether the bytes are text a person reads as such: UTF-8, no control characters but tab,
-- carriage return and line feed.
local function is_text(bytes)
  local i, n = 1, #bytes
  while i <= n do
    local c = bytes:byte(i)
    local extra
    if c < 0x80 then
      if (c < 0x20 and c ~= 0x09 and c ~= 0x0a and c ~= 0x0d) or c == 0x7f then return false end
      extra = 0
    elseif c >= 0xc2 and c <= 0xdf then extra = 1
    elseif c >= 0xe0 and c <= 0xef then extra = 2
    elseif c >= 0xf0 and c <= 0xf4 then extra = 3
    else return false end
    if i + extra > n then return false end
    for k = 1, extra do
      local b = bytes:byte(i + k)
      if b < 0x80 or b > 0xbf then return false end
    end
    if extra == 1 and c == 0xc2 and bytes:byte(i + 1) < 0xa0 then return false end -- C1 controls
    if extra == 2 and c == 0xe0 and bytes:byte(i + 1) < 0xa0 then return false end -- overlong
    if extra == 2 and c == 0xed and bytes:byte(i + 1) > 0x9f then return false end  -- surrogates
    if extra == 3 and c == 0xf0 and bytes:byte(i + 1) < 0x90 then return false end  -- overlong
    if extra == 3 and c == 0xf4 and bytes:byte(i + 1) > 0x8f then return false end  -- > U+10FFFF
    i = i + 1 + extra
  end
  return true
end

-- Text quoted for one line: line ends and tabs escaped, cut to at most max bytes.
local function quoted(text, max)
  local cut = #text > max
  if cut then text = text:sub(1, max) end
  text = text:gsub("\\", "\\\\"):gsub("\"", "\\\""):gsub("\n", "\\n"):gsub("\r", "\\r")
    :gsub("\t", "\\t")
  return "\"" .. text .. "\"" .. (cut and "..." or "")
end

-- Adds the header's fields of the frame at offset to a new subtree; returns the subtree.
local function add_header(tree, tvb, offset, size)
  local t = tree:add(zelk, tvb(offset, size))
  local item = t:add_le(f_length, tvb(offset, 4))
  t:add(f_comp, tvb(offset + 4, 1))
  t:add(f_reserved, tvb(offset + 5, 3))
  return t, item
end

-- The payload: its bytes, and its text when it is text. Returns what the Info column shows.
local function add_payload(t, range)
  local bytes = range:raw()
  local item = t:add(f_payload, range)
  if is_text(bytes) then
    item:set_text("Payload: " .. quoted(bytes, 200))
    t:add(f_text, range, bytes)
    return quoted(bytes, INFO_TEXT)
  end
  local shown = math.floor(INFO_TEXT / 3)
  return range:bytes():tohex():sub(1, 2 * shown):lower() .. (#bytes > shown and "..." or "")
end

-- Requests and answers: learns the pairs on the first pass, shows them on every pass.
local function add_pair(t, pinfo, key, stream, to_server)
  if not pinfo.visited and stream ~= nil and pairs[key] == nil then
    local s = streams[stream]
    if to_server then
      local entry = { }
      pairs[key] = entry
      s.asked[#s.asked + 1] = { packet = pinfo.number, time = pinfo.abs_ts, entry = entry }
    else
      local asked = table.remove(s.asked, 1)
      if asked ~= nil then
        pairs[key] = { request = asked.packet, delta = pinfo.abs_ts - asked.time }
        asked.entry.response = pinfo.number
      else
        pairs[key] = { }
      end
    end
  end
  local p = pairs[key]
  if p == nil then return end
  if p.request ~= nil then
    t:add(f_request_in, p.request):set_generated()
    local secs = math.floor(p.delta)
    t:add(f_time, NSTime.new(secs, math.floor((p.delta - secs) * 1e9 + 0.5))):set_generated()
  elseif p.response ~= nil then
    t:add(f_response_in, p.response):set_generated()
  end
end

function zelk.dissector(tvb, pinfo, tree)
  local total = tvb:len()
  local offset = 0
  local info = {}
  local stream = first(tcp_stream)
  local direction = stream ~= nil and (stream .. ":" .. pinfo.src_port) or nil
  -- The server: the port this dissector was chosen for, else whoever the first frame went to.
  if stream ~= nil and streams[stream] == nil then
    local server = pinfo.dst_port
    if pinfo.match_uint == pinfo.src_port then server = pinfo.src_port end
    streams[stream] = { server = server, asked = {} }
  end
  local to_server = stream == nil or streams[stream].server == pinfo.dst_port
  -- Whatever this direction had begun is whole now, or is begun again below.
  if not pinfo.visited and direction ~= nil then pending[direction] = nil end
  while offset < total do
    local left = total - offset
    if left < HEADER_LENGTH then
      if not pinfo.visited and direction ~= nil then
        pending[direction] = { packet = pinfo.number, have = left }
      end
      pinfo.desegment_offset = offset
      pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
      break
    end
    local length = tvb(offset, 4):le_int()
    local comp = tvb(offset + 4, 1):int()
    if length < MIN_LENGTH or length > MAX_LENGTH then
      local t, item = add_header(tree, tvb, offset, left)
      t:set_text(string.format("zelk frame, invalid length %d, comp %d", length, comp))
      item:add_proto_expert_info(e_invalid)
      if left > HEADER_LENGTH then t:add(f_unframed, tvb(offset + HEADER_LENGTH)) end
      info[#info + 1] = string.format("invalid length %d", length)
      offset = total
      break
    end
    if left < HEADER_LENGTH + length then
      if not pinfo.visited and direction ~= nil then
        pending[direction] = { packet = pinfo.number, length = length, comp = comp, have = left }
      end
      pinfo.desegment_offset = offset
      pinfo.desegment_len = HEADER_LENGTH + length - left
      break
    end
    local t = add_header(tree, tvb, offset, HEADER_LENGTH + length)
    local shown = add_payload(t, tvb(offset + HEADER_LENGTH, length))
    t:set_text(string.format("zelk %s, length %d, comp %d", to_server and "request" or "answer",
      length, comp))
    add_pair(t, pinfo, pinfo.number .. ":" .. total .. ":" .. offset, stream, to_server)
    info[#info + 1] = string.format("%s len=%d comp=%d %s", to_server and "request" or "answer",
      length, comp, shown)
    offset = offset + HEADER_LENGTH + length
  end
  if #info > 0 then
    pinfo.cols.protocol = "zelk"
    pinfo.cols.info = table.concat(info, ", ")
  end
  return total
end

-- Every packet, after the dissectors: the segments a begun frame takes into reassembly are
-- counted, and a FIN or reset of a direction whose frame is not whole cuts that frame off.
local zelk_end = Proto("zelk_end", "zelk frames cut off")

function zelk_end.dissector(tvb, pinfo, tree)
  local stream = first(tcp_stream)
  if stream == nil then return end
  local direction = stream .. ":" .. pinfo.src_port
  if not pinfo.visited then
    local p = pending[direction]
    if p ~= nil and p.packet ~= pinfo.number then p.have = p.have + (first(tcp_len) or 0) end
    if p ~= nil and (first(tcp_fin) or first(tcp_reset)) then
      p.ended = first(tcp_fin) and "FIN" or "reset"
      cuts[pinfo.number] = p
      pending[direction] = nil
    end
  end
  local cut = cuts[pinfo.number]
  if cut == nil then return end
  local t = tree:add(zelk, tvb(0, 0))
  local what
  if cut.length ~= nil then
    what = string.format("%d of its %d bytes (length %d, comp %d) came, from frame %d",
      cut.have, HEADER_LENGTH + cut.length, cut.length, cut.comp, cut.packet)
    t:add(f_cut_length, cut.length):set_generated()
  else
    what = string.format("%d of its 8 header bytes came, from frame %d", cut.have, cut.packet)
  end
  t:set_text("zelk frame cut off by the " .. cut.ended .. ": " .. what)
  t:add(f_cut, what):set_generated()
  t:add(f_cut_have, cut.have):set_generated()
  t:add_proto_expert_info(e_cut, "zelk frame cut off by the " .. cut.ended .. ": " .. what)
  pinfo.cols.protocol = "zelk"
  pinfo.cols.info:append(" [zelk frame cut off]")
end

register_postdissector(zelk_end)
tcp_port:add(DEFAULT_PORT, zelk)
