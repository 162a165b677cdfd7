#!/usr/bin/python3
"""Python peer of the SAM3 service, built from the same interface definition.

  sam3_peer.py server PORT MODE READY   serve until killed; MODE: normal, exception, error
  sam3_peer.py client PORT OUT W H      call the service, write what came back as JSON
  sam3_peer.py bytes KIND               hex of a serialized value (binary protocol)
"""
import json
import sys

from thrift.protocol import TBinaryProtocol
from thrift.server import TServer
from thrift.Thrift import TApplicationException, TMessageType
from thrift.transport import TSocket, TTransport
from thrift.TSerialization import serialize

from sam3 import SAM3Service
from sam3.ttypes import ImageData, SAM3Exception, SAM3Result


class Handler:
    def __init__(self, mode):
        self.mode = mode

    def ping(self):
        return "pong"

    def getStatus(self):
        return "python peer"

    def detect(self, image, key_word, nms):
        if self.mode == "exception":
            raise SAM3Exception(error_code=7, error_message="x")
        if self.mode == "error":
            raise ValueError("peer broke")
        mask = ImageData(width=image.width, height=image.height, channels=1,
                         data=bytes(reversed(image.data[: image.width * image.height])))
        return [
            SAM3Result(score=0.5, cx=1.5, cy=2.5, w=float(len(key_word)), h=1.0 if nms else 0.0, mask=mask),
            SAM3Result(score=0.1, cx=0.0, cy=0.0, w=0.0, h=0.0, mask=ImageData(width=0, height=0, channels=1, data=b"")),
        ]


def server(port, mode, ready):
    proc = SAM3Service.Processor(Handler(mode))
    sock = TSocket.TServerSocket(host="127.0.0.1", port=port)
    srv = TServer.TSimpleServer(proc, sock, TTransport.TBufferedTransportFactory(),
                                TBinaryProtocol.TBinaryProtocolFactory())
    sock.listen()
    sock.listen = lambda: None
    with open(ready, "w") as f:
        f.write("ok\n")
    srv.serve()


def client(port, out, w, h):
    sock = TSocket.TSocket("127.0.0.1", port)
    trans = TTransport.TBufferedTransport(sock)
    proto = TBinaryProtocol.TBinaryProtocol(trans)
    cl = SAM3Service.Client(proto)
    trans.open()
    res = {"pings": [cl.ping() for _ in range(3)], "status": cl.getStatus()}
    img = ImageData(width=w, height=h, channels=3, data=bytes(w * h * 3))
    found = cl.detect(img, "box", False)
    res["detect"] = [{"score": r.score, "cx": r.cx, "cy": r.cy, "w": r.w, "h": r.h,
                      "mw": r.mask.width, "mh": r.mask.height, "ones": sum(1 for b in r.mask.data if b)}
                     for r in found]
    try:
        cl.detect(ImageData(width=w + 1, height=h, channels=3, data=b""), "box", False)
        res["wrong_size"] = "no error"
    except SAM3Exception as e:
        res["wrong_size"] = [e.error_code, e.error_message]
    # A method the service does not know, by hand.
    proto.writeMessageBegin("nosuch", TMessageType.CALL, 5)
    proto.writeStructBegin("x")
    proto.writeFieldStop()
    proto.writeStructEnd()
    proto.writeMessageEnd()
    trans.flush()
    name, mtype, seqid = proto.readMessageBegin()
    exc = TApplicationException()
    exc.read(proto)
    proto.readMessageEnd()
    res["unknown"] = [name, mtype, seqid, exc.type, exc.message]
    trans.close()
    with open(out, "w") as f:
        json.dump(res, f)


def golden(kind):
    if kind == "result":
        v = SAM3Result(score=0.5, cx=-1.25, cy=3.0, w=640.0, h=0.1,
                       mask=ImageData(width=2, height=1, channels=1, data=b"\x00\xff"))
    elif kind == "exception":
        v = SAM3Exception(error_code=7, error_message="x")
    else:
        v = SAM3Service.detect_args(image=ImageData(width=1, height=1, channels=3, data=b"abc"), key_word="box",
                                    nms=False)
    print(serialize(v, TBinaryProtocol.TBinaryProtocolFactory()).hex())


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "server":
        server(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif cmd == "client":
        client(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        golden(sys.argv[2])
