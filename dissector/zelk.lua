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
-- A length outside 1..65544 is flagged (expert info zelk.length.invalid, severity error): the
-- receiver closes the connection there, so the rest of that segment is shown unframed.
--
-- Fields: zelk.length, zelk.comp, zelk.reserved, zelk.payload, zelk.unframed.
-- Port 7000 (the tool's usual port) is decoded as zelk; another with -d tcp.port==P,zelk, or the
-- protocol preference zelk.port.

local zelk = Proto("zelk", "zelk framed TCP")

local HEADER_LENGTH = 8
local MIN_LENGTH = 1
local MAX_LENGTH = 65544
local DEFAULT_PORT = 7000

local f_length = ProtoField.int32("zelk.length", "Length", base.DEC)
local f_comp = ProtoField.int8("zelk.comp", "Comp", base.DEC)
local f_reserved = ProtoField.bytes("zelk.reserved", "Reserved")
local f_payload = ProtoField.bytes("zelk.payload", "Payload")
local f_unframed = ProtoField.bytes("zelk.unframed", "Unframed bytes after an invalid length")
zelk.fields = { f_length, f_comp, f_reserved, f_payload, f_unframed }

local e_invalid = ProtoExpert.new("zelk.length.invalid", "Length outside 1..65544",
  expert.group.MALFORMED, expert.severity.ERROR)
zelk.experts = { e_invalid }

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

-- Adds the header's fields of the frame at offset to a new subtree; returns the subtree.
local function add_header(tree, tvb, offset, size)
  local t = tree:add(zelk, tvb(offset, size))
  local item = t:add_le(f_length, tvb(offset, 4))
  t:add(f_comp, tvb(offset + 4, 1))
  t:add(f_reserved, tvb(offset + 5, 3))
  return t, item
end

function zelk.dissector(tvb, pinfo, tree)
  local total = tvb:len()
  local offset = 0
  local info = {}
  while offset < total do
    local left = total - offset
    if left < HEADER_LENGTH then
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
      pinfo.desegment_offset = offset
      pinfo.desegment_len = HEADER_LENGTH + length - left
      break
    end
    local t = add_header(tree, tvb, offset, HEADER_LENGTH + length)
    t:add(f_payload, tvb(offset + HEADER_LENGTH, length))
    t:set_text(string.format("zelk frame, length %d, comp %d", length, comp))
    info[#info + 1] = string.format("len=%d comp=%d", length, comp)
    offset = offset + HEADER_LENGTH + length
  end
  if #info > 0 then
    pinfo.cols.protocol = "zelk"
    pinfo.cols.info = table.concat(info, ", ")
  end
  return total
end

tcp_port:add(DEFAULT_PORT, zelk)
