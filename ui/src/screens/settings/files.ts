// What only the page can do with a picked picture: read its bytes (handed to
// the core as base64, which checks and uploads them) and draw a logo into a
// PNG of the size the core answers.
import { callStore } from '../../state/stores';

export async function fileToBase64(file: Blob): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(binary);
}

/** Draws the picture into a PNG whose longer side is at most 512 pixels. */
export async function renderLogoPng(file: Blob): Promise<Blob> {
  const bitmap = await createImageBitmap(file);
  try {
    const size = await callStore('gymStore', 'logoSize', { width: bitmap.width, height: bitmap.height });
    const canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    const ctx = canvas.getContext('2d');
    if (!ctx) throw new Error('canvas_2d_context_unavailable');
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(bitmap, 0, 0, size.width, size.height);
    return await new Promise<Blob>((resolve, reject) =>
      canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('canvas_encode_failed'))), 'image/png'),
    );
  } finally {
    bitmap.close();
  }
}
