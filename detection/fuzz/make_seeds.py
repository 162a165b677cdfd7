#!/usr/bin/python3
"""Writes the seed corpora (run with PYTHONPATH=<build>/detection/gen-py)."""
import os
import sys

from thrift.protocol import TBinaryProtocol
from thrift.Thrift import TApplicationException, TMessageType
from thrift.transport import TTransport

from sam3 import SAM3Service
from sam3.ttypes import ImageData, SAM3Exception, SAM3Result

HERE = os.path.dirname(os.path.abspath(__file__))


def message(name, mtype, body, seq=0):
    buf = TTransport.TMemoryBuffer()
    p = TBinaryProtocol.TBinaryProtocol(buf)
    p.writeMessageBegin(name, mtype, seq)
    body.write(p)
    p.writeMessageEnd()
    return buf.getvalue()


def square_mask(w, h, x0, y0, x1, y1):
    return bytes(255 if x0 <= x < x1 and y0 <= y < y1 else 0 for y in range(h) for x in range(w))


def write(folder, name, data):
    os.makedirs(os.path.join(HERE, "corpus", folder), exist_ok=True)
    with open(os.path.join(HERE, "corpus", folder, name), "wb") as f:
        f.write(data)


def main():
    res = SAM3Result(score=0.9, cx=30, cy=20, w=40, h=30,
                     mask=ImageData(width=64, height=48, channels=1, data=square_mask(64, 48, 10, 5, 50, 35)))
    ok = message("detect", TMessageType.REPLY, SAM3Service.detect_result(success=[res]))
    err = message("detect", TMessageType.REPLY, SAM3Service.detect_result(error=SAM3Exception(7, "x")))
    empty = message("detect", TMessageType.REPLY, SAM3Service.detect_result(success=[]))
    exc = message("detect", TMessageType.EXCEPTION, TApplicationException(1, "Invalid method name: 'detect'"))
    pong = message("ping", TMessageType.REPLY, SAM3Service.ping_result(success="pong"))
    status = message("getStatus", TMessageType.REPLY, SAM3Service.getStatus_result(success="ready"))
    write("sam3_reply", "detect_ok", b"\x00" + ok)
    write("sam3_reply", "detect_error", b"\x00" + err)
    write("sam3_reply", "detect_exception", b"\x00" + exc)
    write("sam3_reply", "ping", b"\x01" + pong)
    write("sam3_reply", "status", b"\x02" + status)
    write("masks", "one_square", ok)
    write("masks", "empty", empty)
    halves = [SAM3Result(score=0.9, cx=0, cy=0, w=0, h=0,
                         mask=ImageData(width=64, height=48, channels=1, data=square_mask(64, 48, x, 2, x + 12, 46)))
              for x in (4, 40)]
    write("masks", "two_strips", message("detect", TMessageType.REPLY, SAM3Service.detect_result(success=halves)))
    img = ImageData(width=4, height=2, channels=3, data=bytes(24))
    write("sam3_call", "detect", message("detect", TMessageType.CALL, SAM3Service.detect_args(img, "box", False), 3))
    write("sam3_call", "ping", message("ping", TMessageType.CALL, SAM3Service.ping_args(), 1))
    write("sam3_call", "status", message("getStatus", TMessageType.CALL, SAM3Service.getStatus_args(), 2))
    write("sam3_call", "unknown", message("nosuch", TMessageType.CALL, SAM3Service.ping_args(), 4))
    write("update_para", "full", b'{"fill_rate_thr":0.7,"min_box_size":[240,145],"max_box_size":[800,720],'
          b'"standard_size":[480,300],"halfbox_support":true,"key_words":"box","output_all":false,'
          b'"detect_occlusion":true,"safe_distance":65,"rotation":[0,0,10],"translation":[1,2,3],'
          b'"aoi_rect":[0,0,4,4],"aoi_min":[-10,-10,0],"aoi_max":[10,10,10],"resolution":2}')
    write("update_para", "bad_type", b'{"fill_rate_thr":0.7,"max_box_size":"x","key_words":"y"}')
    write("update_para", "array", b"[1,2,3]")
    write("update_para", "broken", b'{"rotation":[1,2')


if __name__ == "__main__":
    sys.exit(main())
