// Picture decoding and PNG encoding with the Windows Imaging Component.
#include "platform/wicImage.h"

#include <windows.h>
#include <wrl/client.h>
#include <objbase.h>
#include <wincodec.h>

#include <climits>
#include <cstdio>
#include <string>

namespace qp::platform {
namespace {

using Microsoft::WRL::ComPtr;

// COM for the calling thread, single-threaded apartment (the same kind the
// window activation asks for), released again when this scope ends. A thread
// already in another apartment keeps it.
class ComScope {
public:
    ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComScope() {
        // S_FALSE, meaning COM was already set up this way on the thread, counts as success and
        // needs its matching CoUninitialize. RPC_E_CHANGED_MODE is a failure that took no
        // reference, so there is nothing to give back.
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT hr_;
};

std::string hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
    return buf;
}

void check(HRESULT hr, const char* step) {
    if (FAILED(hr)) throw WicError(std::string("WIC操作失败 (") + step + ", " + hex(hr) + ")");
}

void make_factory(ComPtr<IWICImagingFactory>& factory) {
    check(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                           reinterpret_cast<void**>(factory.GetAddressOf())),
          "CoCreateInstance");
}

// Opens the first frame of the picture held in `bytes`.
void open_frame(IWICImagingFactory* factory, std::span<const std::uint8_t> bytes, ComPtr<IWICStream>& stream,
                ComPtr<IWICBitmapDecoder>& decoder, ComPtr<IWICBitmapFrameDecode>& frame) {
    if (bytes.empty()) throw WicError("无法识别的图片格式: 数据为空");
    if (bytes.size() > 0xFFFFFFFFull) throw WicError("图片文件过大");
    check(factory->CreateStream(stream.GetAddressOf()), "CreateStream");
    // The stream only reads from the block.
    check(stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())),
          "InitializeFromMemory");
    const HRESULT hr =
        factory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.GetAddressOf());
    if (hr == WINCODEC_ERR_COMPONENTNOTFOUND) throw WicError("无法识别的图片格式");
    check(hr, "CreateDecoderFromStream");
    check(decoder->GetFrame(0, frame.GetAddressOf()), "GetFrame");
}

// Converts the frame to `format` and copies all its pixels into `buffer`.
HRESULT copy_converted(IWICImagingFactory* factory, IWICBitmapFrameDecode* frame, REFWICPixelFormatGUID format,
                       UINT stride, UINT size, BYTE* buffer) {
    ComPtr<IWICFormatConverter> converter;
    HRESULT hr = factory->CreateFormatConverter(converter.GetAddressOf());
    if (FAILED(hr)) return hr;
    hr = converter->Initialize(frame, format, WICBitmapDitherTypeNone, nullptr, 0.0, WICBitmapPaletteTypeCustom);
    if (FAILED(hr)) return hr;
    return converter->CopyPixels(nullptr, stride, size, buffer);
}

}  // namespace

void wic_read_size(std::span<const std::uint8_t> bytes, std::uint32_t& width, std::uint32_t& height) {
    ComScope com;
    ComPtr<IWICImagingFactory> factory;
    make_factory(factory);
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    open_frame(factory.Get(), bytes, stream, decoder, frame);
    UINT w = 0, h = 0;
    check(frame->GetSize(&w, &h), "GetSize");
    width = w;
    height = h;
}

WicPicture wic_decode_bgr24(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
    ComScope com;
    ComPtr<IWICImagingFactory> factory;
    make_factory(factory);
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    open_frame(factory.Get(), bytes, stream, decoder, frame);

    UINT w = 0, h = 0;
    check(frame->GetSize(&w, &h), "GetSize");
    if (w == 0 || h == 0) throw WicError("图片尺寸无效");
    if (std::uint64_t{w} * h > max_pixels)
        throw WicError("图片过大: " + std::to_string(w) + "x" + std::to_string(h) + " 超过 " +
                       std::to_string(max_pixels) + " 像素的上限");
    const std::uint64_t stride = std::uint64_t{w} * 3;
    const std::uint64_t size = stride * h;
    if (size > UINT_MAX) throw WicError("图片过大");

    WicPicture out;
    out.bgr.reset(static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size))));
    if (!out.bgr) throw WicError("内存不足，无法解码图片");
    HRESULT hr = copy_converted(factory.Get(), frame.Get(), GUID_WICPixelFormat24bppBGR, static_cast<UINT>(stride),
                                static_cast<UINT>(size), out.bgr.get());
    if (hr == WINCODEC_ERR_UNSUPPORTEDOPERATION || hr == WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT ||
        hr == WINCODEC_ERR_COMPONENTNOTFOUND) {
        // Some converters (Wine's, for palette pictures) know no direct way to
        // 24 bits: go through 32-bit BGRA and drop the alpha bytes here.
        const std::uint64_t stride32 = std::uint64_t{w} * 4, size32 = stride32 * h;
        if (size32 > UINT_MAX) throw WicError("图片过大");
        std::unique_ptr<std::uint8_t, WicPicture::FreeDeleter> bgra(
            static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size32))));
        if (!bgra) throw WicError("内存不足，无法解码图片");
        hr = copy_converted(factory.Get(), frame.Get(), GUID_WICPixelFormat32bppBGRA, static_cast<UINT>(stride32),
                            static_cast<UINT>(size32), bgra.get());
        check(hr, "CopyPixels (BGRA)");
        const std::uint8_t* src = bgra.get();
        std::uint8_t* dst = out.bgr.get();
        for (std::uint64_t i = 0, n = std::uint64_t{w} * h; i < n; ++i, src += 4, dst += 3) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
        }
    } else {
        check(hr, "CopyPixels");
    }
    out.width = w;
    out.height = h;
    return out;
}

std::vector<std::uint8_t> wic_encode_png_bgr24(std::uint32_t width, std::uint32_t height,
                                               const std::uint8_t* first_row, std::size_t stride) {
    const std::uint64_t row_bytes = std::uint64_t{width} * 3;
    if (width == 0 || height == 0 || !first_row || stride < row_bytes) throw WicError("图片为空，无法保存为PNG");
    const std::uint64_t span_bytes = std::uint64_t{stride} * (height - 1) + row_bytes;
    if (stride > UINT_MAX || span_bytes > UINT_MAX) throw WicError("图片过大，无法保存为PNG");

    ComScope com;
    ComPtr<IWICImagingFactory> factory;
    make_factory(factory);

    ComPtr<IStream> memory;
    check(CreateStreamOnHGlobal(nullptr, TRUE, memory.GetAddressOf()), "CreateStreamOnHGlobal");
    ComPtr<IWICBitmapEncoder> encoder;
    check(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.GetAddressOf()), "CreateEncoder");
    check(encoder->Initialize(memory.Get(), WICBitmapEncoderNoCache), "Encoder::Initialize");
    ComPtr<IWICBitmapFrameEncode> frame;
    ComPtr<IPropertyBag2> options;
    check(encoder->CreateNewFrame(frame.GetAddressOf(), options.GetAddressOf()), "CreateNewFrame");
    check(frame->Initialize(options.Get()), "Frame::Initialize");
    check(frame->SetSize(width, height), "SetSize");
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    check(frame->SetPixelFormat(&format), "SetPixelFormat");
    // The rows go in where they lie (a region of a larger picture included).
    // The last row separately: a buffer size of stride times rows could reach
    // past the end of the picture the region lies in.
    if (height > 1)
        check(frame->WritePixels(height - 1, static_cast<UINT>(stride), static_cast<UINT>(stride * (height - 1)),
                                 const_cast<BYTE*>(first_row)),
              "WritePixels");
    check(frame->WritePixels(1, static_cast<UINT>(row_bytes), static_cast<UINT>(row_bytes),
                             const_cast<BYTE*>(first_row + stride * (height - 1))),
          "WritePixels");
    check(frame->Commit(), "Frame::Commit");
    check(encoder->Commit(), "Encoder::Commit");

    STATSTG stat{};
    check(memory->Stat(&stat, STATFLAG_NONAME), "Stat");
    if (stat.cbSize.QuadPart > UINT_MAX) throw WicError("PNG过大");
    std::vector<std::uint8_t> out(static_cast<std::size_t>(stat.cbSize.QuadPart));
    LARGE_INTEGER zero{};
    check(memory->Seek(zero, STREAM_SEEK_SET, nullptr), "Seek");
    ULONG got = 0;
    if (!out.empty()) check(memory->Read(out.data(), static_cast<ULONG>(out.size()), &got), "Read");
    out.resize(got);
    return out;
}

}  // namespace qp::platform
