// Vulkan create-info records are initialised with their sType and the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <SDL_vulkan.h>
#include <backends/imgui_impl_sdl.h>
#include <backends/imgui_impl_vulkan.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/renderer.hpp"

namespace brenlow {

namespace {

// The toolkit's Vulkan backend reports results through a plain function; the first failure is kept
// here and ends the loop at the next frame.
VkResult backend_error = VK_SUCCESS;
// Only negative results are errors (positive ones such as VK_SUBOPTIMAL_KHR are statuses); later
// errors are dropped so the first one is reported. The value is shared by every VulkanRenderer and
// reset by init.
void note_vk_result(VkResult r) {
  if (r < 0 && backend_error == VK_SUCCESS) backend_error = r;
}

// Gives the failing step and the raw numeric result, for example "vkCreateDevice: VkResult"
// followed by the negative code.
std::string vk_text(const char* step, VkResult r) { return std::string(step) + ": VkResult " + std::to_string(r); }

// Draws each frame into one kept image, clearing and drawing only the damaged area, then copies
// the whole image into the acquired swapchain image and presents it. With one command buffer, one
// fence and one acquire semaphore, at most one frame is in flight; when the swapchain goes out of
// date, rebuild_ is set and new_frame recreates it before drawing again.
class VulkanRenderer final : public Renderer {
 public:
  // shutdown checks each handle and flag, so destroying a renderer whose init stopped half way
  // releases only what was created.
  ~VulkanRenderer() override { shutdown(); }

  Uint32 window_flags() const override { return SDL_WINDOW_VULKAN; }

  Result<void, std::string> init(SDL_Window* window) override {
    window_ = window;
    backend_error = VK_SUCCESS;
    unsigned count = 0;
    // The usual two-call pattern: the count first, then the names into a vector of that size.
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr)) return fail(std::string(SDL_GetError()));
    std::vector<const char*> extensions(count);
    SDL_Vulkan_GetInstanceExtensions(window, &count, extensions.data());

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "Brenlow";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = count;
    ici.ppEnabledExtensionNames = extensions.data();
    if (VkResult r = vkCreateInstance(&ici, nullptr, &instance_); r != VK_SUCCESS) {
      instance_ = VK_NULL_HANDLE;
      return fail(vk_text("vkCreateInstance", r));
    }

    uint32_t gpu_count = 0;
    vkEnumeratePhysicalDevices(instance_, &gpu_count, nullptr);
    if (gpu_count == 0) return fail(std::string("nenhum dispositivo Vulkan"));
    std::vector<VkPhysicalDevice> gpus(gpu_count);
    vkEnumeratePhysicalDevices(instance_, &gpu_count, gpus.data());
    // The first device is the fallback; the first discrete or integrated GPU in enumeration order
    // wins, with no preference between those two kinds.
    physical_ = gpus[0];
    for (VkPhysicalDevice gpu : gpus) {
      VkPhysicalDeviceProperties props;
      vkGetPhysicalDeviceProperties(gpu, &props);
      if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU || props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU) {
        physical_ = gpu;
        break;
      }
    }

    uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &family_count, families.data());
    // UINT32_MAX marks that no family has graphics; whether that family can present is checked
    // only once the surface exists.
    queue_family_ = UINT32_MAX;
    for (uint32_t i = 0; i < family_count; ++i)
      if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
        queue_family_ = i;
        break;
      }
    if (queue_family_ == UINT32_MAX) return fail(std::string("nenhuma fila gráfica Vulkan"));

    // The swapchain extension is the only device extension needed.
    const char* device_extensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueFamilyIndex = queue_family_;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = 1;
    dci.ppEnabledExtensionNames = device_extensions;
    if (VkResult r = vkCreateDevice(physical_, &dci, nullptr, &device_); r != VK_SUCCESS) {
      device_ = VK_NULL_HANDLE;
      return fail(vk_text("vkCreateDevice", r));
    }
    vkGetDeviceQueue(device_, queue_family_, 0, &queue_);

    // The toolkit's backend allocates its combined image sampler sets (the font texture among
    // them) from this pool; the free flag lets it free single sets.
    VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16};
    VkDescriptorPoolCreateInfo pci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pci.maxSets = 16;
    pci.poolSizeCount = 1;
    pci.pPoolSizes = &pool_size;
    if (VkResult r = vkCreateDescriptorPool(device_, &pci, nullptr, &descriptor_pool_); r != VK_SUCCESS)
      return fail(vk_text("vkCreateDescriptorPool", r));

    if (!SDL_Vulkan_CreateSurface(window, instance_, &surface_)) return fail(std::string(SDL_GetError()));
    VkBool32 supported = VK_FALSE;
    vkGetPhysicalDeviceSurfaceSupportKHR(physical_, queue_family_, surface_, &supported);
    // Presentation is checked only for the graphics family chosen above; no other family is tried.
    if (supported != VK_TRUE) return fail(std::string("a superfície da janela não aceita Vulkan"));

    // The first of kFormats offered with the sRGB non-linear colour space is used; the UNORM
    // formats store colours as written, without conversion.
    surface_format_ = ImGui_ImplVulkanH_SelectSurfaceFormat(physical_, surface_, kFormats, 4,
                                                             VK_COLORSPACE_SRGB_NONLINEAR_KHR);
    // The order matters: the render pass needs surface_format_, and create_swapchain builds the
    // kept image's framebuffer, which needs render_pass_.
    if (auto r = create_render_pass(); !r) return r;
    if (auto r = create_frame_objects(); !r) return r;
    int w = 0, h = 0;
    SDL_Vulkan_GetDrawableSize(window, &w, &h);
    if (auto r = create_swapchain(w, h); !r) return r;

    if (!ImGui_ImplSDL2_InitForVulkan(window)) return fail(std::string("ImGui_ImplSDL2_InitForVulkan"));
    sdl_backend_ = true;
    ImGui_ImplVulkan_InitInfo info{};
    info.Instance = instance_;
    info.PhysicalDevice = physical_;
    info.Device = device_;
    info.QueueFamily = queue_family_;
    info.Queue = queue_;
    info.DescriptorPool = descriptor_pool_;
    info.Subpass = 0;
    // The backend keeps this many vertex buffers and takes the next on every frame; one frame is in flight.
    info.MinImageCount = 2;
    info.ImageCount = 2;
    info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    // Every VkResult the backend checks goes to note_vk_result, and render reports the first
    // failure.
    info.CheckVkResultFn = note_vk_result;
    // The backend builds its pipeline for the kept image's render pass.
    if (!ImGui_ImplVulkan_Init(&info, render_pass_)) return fail(std::string("ImGui_ImplVulkan_Init"));
    vulkan_backend_ = true;
    return {};
  }

  Result<void, std::string> upload_fonts() override {
    // The fence is created signalled, so this wait returns at once; waiting makes the command
    // buffer free to reset.
    vkWaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX);
    vkResetCommandPool(device_, command_pool_, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags |= VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(command_buffer_, &begin);
    ImGui_ImplVulkan_CreateFontsTexture(command_buffer_);
    vkEndCommandBuffer(command_buffer_);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &command_buffer_;
    // Submitted without a fence, so the fence stays signalled for render's first wait;
    // vkDeviceWaitIdle then waits for the upload before its staging objects are destroyed.
    if (VkResult r = vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE); r != VK_SUCCESS)
      return fail(vk_text("vkQueueSubmit", r));
    vkDeviceWaitIdle(device_);
    ImGui_ImplVulkan_DestroyFontUploadObjects();
    // Catches errors the backend met while recording the upload.
    if (backend_error != VK_SUCCESS) return fail(vk_text("fontes", backend_error));
    return {};
  }

  void new_frame() override {
    // The swapchain is rebuilt here, before the toolkit's frame begins, and only while the
    // drawable has a size; a minimised window keeps rebuild_ set and tries again on a later frame.
    if (rebuild_) {
      int w = 0, h = 0;
      SDL_Vulkan_GetDrawableSize(window_, &w, &h);
      if (w > 0 && h > 0) {
        if (auto r = create_swapchain(w, h); !r) {
          // Only the first rebuild failure is kept; render reports it and so ends the loop.
          if (rebuild_error_.empty()) rebuild_error_ = r.error();
        } else {
          rebuild_ = false;
        }
      }
    }
    ImGui_ImplVulkan_NewFrame();
    ImGui_ImplSDL2_NewFrame();
  }

  Result<void, std::string> render(ImDrawData* draw_data, ImVec4 clear, DamageRect damage) override {
    // Backend errors are reported before rebuild failures; while a rebuild is pending or the
    // display is empty, the frame is skipped and nothing is drawn.
    if (backend_error != VK_SUCCESS) return fail(vk_text("Vulkan", backend_error));
    if (!rebuild_error_.empty()) return fail(rebuild_error_);
    if (rebuild_ || draw_data->DisplaySize.x <= 0 || draw_data->DisplaySize.y <= 0) return {};
    // The swapchain's extent, which is also the kept image's size.
    const int width = static_cast<int>(extent_.width);
    const int height = static_cast<int>(extent_.height);
    // The kept image is redrawn where the frame changed; whole when it holds nothing yet or its size differs
    // from the frame's.
    DamageRect area{std::max(damage.x0, 0), std::max(damage.y0, 0), std::min(damage.x1, width), std::min(damage.y1, height)};
    const bool sized = static_cast<int>(draw_data->DisplaySize.x * draw_data->FramebufferScale.x) == width &&
                       static_cast<int>(draw_data->DisplaySize.y * draw_data->FramebufferScale.y) == height;
    // Partial only when the kept image already holds a frame, the sizes match and the damage is
    // not the whole image; otherwise the whole image is cleared and drawn.
    const bool partial = image_valid_ && sized && !(area == DamageRect{0, 0, width, height});
    if (!partial) area = DamageRect{0, 0, width, height};
    else if (area.empty()) area = DamageRect{0, 0, 1, 1};  // presented again as it is (the window was exposed)

    // The last frame is done with the semaphore, the command buffer and the kept image.
    vkWaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX);
    uint32_t image = 0;
    // vkAcquireNextImageKHR signals acquired_ when the image is ready; the copy below waits on it.
    VkResult r = vkAcquireNextImageKHR(device_, swapchain_, UINT64_MAX, acquired_, VK_NULL_HANDLE, &image);
    // The fence has not been reset yet, so returning here leaves it signalled and the next frame's
    // wait does not block forever.
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
      rebuild_ = true;
      return {};
    }
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) return fail(vk_text("vkAcquireNextImageKHR", r));
    if (r == VK_SUBOPTIMAL_KHR) rebuild_ = true;  // this frame is still shown; the next one rebuilds

    // Reset only now, right before the submit that will signal it again.
    vkResetFences(device_, 1, &fence_);
    // Resetting the pool resets its one command buffer; the fence wait above has ensured the GPU
    // is done with it.
    vkResetCommandPool(device_, command_pool_, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags |= VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(command_buffer_, &begin);
    if (!image_valid_) {
      // A new kept image: into the layout the render pass starts from.
      image_barrier(kept_, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 0, VK_ACCESS_TRANSFER_READ_BIT,
                    VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    }
    // Only partial frames are clipped; a whole frame's draw data is drawn as it is.
    if (partial) clip_draw_data(*draw_data, area);
    VkRenderPassBeginInfo rp{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    rp.renderPass = render_pass_;
    rp.framebuffer = framebuffer_;
    rp.renderArea.offset = {area.x0, area.y0};
    // The render pass loads the kept image, so pixels outside this area keep the last frame.
    rp.renderArea.extent = {static_cast<uint32_t>(area.x1 - area.x0), static_cast<uint32_t>(area.y1 - area.y0)};
    vkCmdBeginRenderPass(command_buffer_, &rp, VK_SUBPASS_CONTENTS_INLINE);
    VkClearAttachment clear_attachment{};
    clear_attachment.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    clear_attachment.colorAttachment = 0;
    clear_attachment.clearValue.color = {{clear.x, clear.y, clear.z, clear.w}};
    VkClearRect clear_rect{};
    clear_rect.rect = rp.renderArea;
    clear_rect.layerCount = 1;
    // Inside a pass that loads its attachment, this clear is what empties just the render area
    // before the toolkit draws into it.
    vkCmdClearAttachments(command_buffer_, 1, &clear_attachment, 1, &clear_rect);
    ImGui_ImplVulkan_RenderDrawData(draw_data, command_buffer_);
    vkCmdEndRenderPass(command_buffer_);

    // The whole kept image goes to the window's image.
    image_barrier(images_[image], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkImageCopy copy{};
    copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.extent = {extent_.width, extent_.height, 1};
    // The kept image is already in TRANSFER_SRC_OPTIMAL, the render pass's final layout, and the
    // pass's outgoing dependency orders the drawing before this read.
    vkCmdCopyImage(command_buffer_, kept_, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, images_[image],
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    // Nothing later in the command buffer touches the image; the present is ordered by the
    // complete_ semaphore, hence no destination access and bottom of pipe.
    image_barrier(images_[image], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                  VK_ACCESS_TRANSFER_WRITE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
    vkEndCommandBuffer(command_buffer_);

    // Only the copy waits for the acquired image; the drawing into the kept image may run before
    // the window image is available.
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &acquired_;
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &command_buffer_;
    submit.signalSemaphoreCount = 1;
    // Each window image has its own completion semaphore, picked by the acquired index.
    submit.pSignalSemaphores = &complete_[image];
    // The fence signals when the whole submit has finished; the next render or upload_fonts waits
    // on it.
    if (r = vkQueueSubmit(queue_, 1, &submit, fence_); r != VK_SUCCESS) return fail(vk_text("vkQueueSubmit", r));
    // From here on the kept image holds this frame, so the next one may draw only its damage.
    image_valid_ = true;

    VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &complete_[image];
    present.swapchainCount = 1;
    present.pSwapchains = &swapchain_;
    present.pImageIndices = &image;
    r = vkQueuePresentKHR(queue_, &present);
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
      // The frame has already been submitted and presented or dropped; the next new_frame
      // rebuilds, which also drops the kept image and forces a whole frame.
      rebuild_ = true;
    } else if (r != VK_SUCCESS) {
      return fail(vk_text("vkQueuePresentKHR", r));
    }
    return {};
  }

  void shutdown() override {
    // The device goes idle first so no object is destroyed while the GPU still uses it; the
    // backends then shut down before the pool and render pass they use.
    if (device_ != VK_NULL_HANDLE) vkDeviceWaitIdle(device_);
    if (vulkan_backend_) ImGui_ImplVulkan_Shutdown();
    vulkan_backend_ = false;
    if (sdl_backend_) ImGui_ImplSDL2_Shutdown();
    sdl_backend_ = false;
    if (device_ != VK_NULL_HANDLE) {
      destroy_kept_image();
      // Every handle is reset to null after it is destroyed, so a second shutdown does nothing;
      // the command buffer goes with its pool.
      for (VkSemaphore s : complete_) vkDestroySemaphore(device_, s, nullptr);
      complete_.clear();
      images_.clear();
      if (swapchain_ != VK_NULL_HANDLE) vkDestroySwapchainKHR(device_, swapchain_, nullptr);
      swapchain_ = VK_NULL_HANDLE;
      if (acquired_ != VK_NULL_HANDLE) vkDestroySemaphore(device_, acquired_, nullptr);
      acquired_ = VK_NULL_HANDLE;
      if (fence_ != VK_NULL_HANDLE) vkDestroyFence(device_, fence_, nullptr);
      fence_ = VK_NULL_HANDLE;
      if (command_pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device_, command_pool_, nullptr);
      command_pool_ = VK_NULL_HANDLE;
      if (render_pass_ != VK_NULL_HANDLE) vkDestroyRenderPass(device_, render_pass_, nullptr);
      render_pass_ = VK_NULL_HANDLE;
      if (descriptor_pool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(device_, descriptor_pool_, nullptr);
      descriptor_pool_ = VK_NULL_HANDLE;
      vkDestroyDevice(device_, nullptr);
      device_ = VK_NULL_HANDLE;
    }
    // The surface belongs to the instance and is destroyed before it.
    if (surface_ != VK_NULL_HANDLE && instance_ != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance_, surface_, nullptr);
    surface_ = VK_NULL_HANDLE;
    if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
    instance_ = VK_NULL_HANDLE;
  }

 private:
  // Order of preference for the surface format: 8-bit BGRA, RGBA, then the three-channel forms.
  static constexpr VkFormat kFormats[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8_UNORM,
                                          VK_FORMAT_R8G8B8_UNORM};

  // Records into command_buffer_, so only while it is recording; covers the image's one mip level
  // and one layer.
  void image_barrier(VkImage target, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                     VkAccessFlags dst_access, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = target;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(command_buffer_, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
  }

  // One pass over the kept image: it keeps what it holds (only the damaged part is cleared and drawn) and
  // is copied to the window's image afterwards.
  Result<void, std::string> create_render_pass() {
    VkAttachmentDescription attachment{};
    attachment.format = surface_format_.format;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    // LOAD and STORE keep the image's contents across frames, so pixels outside the render area
    // stay as the last frame left them.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // The image stays in TRANSFER_SRC_OPTIMAL between frames, so the copy reads it without a
    // barrier of its own; inside the subpass it is COLOR_ATTACHMENT_OPTIMAL, and the pass performs
    // both transitions.
    attachment.initialLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    attachment.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    VkAttachmentReference color{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &color;
    VkSubpassDependency deps[2]{};
    // The last frame's copy has read the image before this frame draws into it.
    deps[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    deps[0].dstSubpass = 0;
    deps[0].srcStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
    deps[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[0].srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    deps[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    // The drawing is done before the copy reads it.
    deps[1].srcSubpass = 0;
    deps[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    deps[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[1].dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
    deps[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    deps[1].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    info.attachmentCount = 1;
    info.pAttachments = &attachment;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = 2;
    info.pDependencies = deps;
    if (VkResult r = vkCreateRenderPass(device_, &info, nullptr, &render_pass_); r != VK_SUCCESS) {
      render_pass_ = VK_NULL_HANDLE;
      return fail(vk_text("vkCreateRenderPass", r));
    }
    return {};
  }

  Result<void, std::string> create_frame_objects() {
    // No reset flag on the pool: its one command buffer is reset by resetting the whole pool.
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool.queueFamilyIndex = queue_family_;
    if (VkResult r = vkCreateCommandPool(device_, &pool, nullptr, &command_pool_); r != VK_SUCCESS) {
      command_pool_ = VK_NULL_HANDLE;
      return fail(vk_text("vkCreateCommandPool", r));
    }
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = command_pool_;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    if (VkResult r = vkAllocateCommandBuffers(device_, &alloc, &command_buffer_); r != VK_SUCCESS)
      return fail(vk_text("vkAllocateCommandBuffers", r));
    VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Created signalled so that the first wait in upload_fonts or render returns at once.
    fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    if (VkResult r = vkCreateFence(device_, &fence, nullptr, &fence_); r != VK_SUCCESS) {
      fence_ = VK_NULL_HANDLE;
      return fail(vk_text("vkCreateFence", r));
    }
    VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    // One acquire semaphore serves every frame; the fence wait at the start of render means the
    // submit that last waited on it has completed.
    if (VkResult r = vkCreateSemaphore(device_, &semaphore, nullptr, &acquired_); r != VK_SUCCESS) {
      acquired_ = VK_NULL_HANDLE;
      return fail(vk_text("vkCreateSemaphore", r));
    }
    return {};
  }

  // Destroyed in reverse order of dependence: framebuffer, view, image, then its memory. Clearing
  // image_valid_ makes the next frame move the new image out of UNDEFINED and draw it whole.
  void destroy_kept_image() {
    if (framebuffer_ != VK_NULL_HANDLE) vkDestroyFramebuffer(device_, framebuffer_, nullptr);
    framebuffer_ = VK_NULL_HANDLE;
    if (kept_view_ != VK_NULL_HANDLE) vkDestroyImageView(device_, kept_view_, nullptr);
    kept_view_ = VK_NULL_HANDLE;
    if (kept_ != VK_NULL_HANDLE) vkDestroyImage(device_, kept_, nullptr);
    kept_ = VK_NULL_HANDLE;
    if (kept_memory_ != VK_NULL_HANDLE) vkFreeMemory(device_, kept_memory_, nullptr);
    kept_memory_ = VK_NULL_HANDLE;
    image_valid_ = false;
  }

  // The window's images (written only by copies) and the kept image the frames are drawn into, both
  // `width` x `height` or the size the surface demands.
  Result<void, std::string> create_swapchain(int width, int height) {
    // The old swapchain's images and the kept image may still be in use by the last frame.
    vkDeviceWaitIdle(device_);
    VkSurfaceCapabilitiesKHR caps{};
    if (VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_, surface_, &caps); r != VK_SUCCESS)
      return fail(vk_text("vkGetPhysicalDeviceSurfaceCapabilitiesKHR", r));
    // The window's images are written only by the copy from the kept image, so the surface must
    // allow transfer writes.
    if ((caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) == 0)
      return fail(std::string("a superfície da janela não aceita cópias"));
    VkExtent2D extent = caps.currentExtent;
    // UINT32_MAX means the surface takes its size from the swapchain: the drawable is clamped to
    // the allowed range, so a drawable 5000 wide with a maximum of 4096 gives 4096.
    if (extent.width == UINT32_MAX) {
      extent.width = std::clamp(static_cast<uint32_t>(width), caps.minImageExtent.width, caps.maxImageExtent.width);
      extent.height = std::clamp(static_cast<uint32_t>(height), caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    // Returns before anything is destroyed, so the old swapchain and kept image stay as they were.
    if (extent.width == 0 || extent.height == 0) {
      rebuild_ = true;  // minimised: tried again on a later frame
      return {};
    }
    // At least two images, capped by the maximum when there is one (0 means no limit): a minimum
    // of 3 gives 3, a minimum of 1 with a maximum of 1 gives 1.
    uint32_t count = std::max(caps.minImageCount, 2u);
    if (caps.maxImageCount > 0) count = std::min(count, caps.maxImageCount);
    // The first supported mode in the order opaque, inherit, pre-multiplied, post-multiplied;
    // opaque when none is listed.
    VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    for (VkCompositeAlphaFlagBitsKHR a : {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR,
                                          VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR, VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR})
      if (caps.supportedCompositeAlpha & a) {
        alpha = a;
        break;
      }
    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = surface_;
    info.minImageCount = count;
    info.imageFormat = surface_format_.format;
    info.imageColorSpace = surface_format_.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Identity when the surface supports it, else whatever transform it currently has.
    info.preTransform = (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR)
                            ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
                            : caps.currentTransform;
    info.compositeAlpha = alpha;
    info.presentMode = VK_PRESENT_MODE_FIFO_KHR;  // always available; frames wait for the display
    info.clipped = VK_TRUE;
    // Passing the old swapchain hands the surface over; the old one is destroyed whether or not
    // the new one was created, so on failure no swapchain is left.
    info.oldSwapchain = swapchain_;
    VkSwapchainKHR created = VK_NULL_HANDLE;
    VkResult r = vkCreateSwapchainKHR(device_, &info, nullptr, &created);
    if (swapchain_ != VK_NULL_HANDLE) vkDestroySwapchainKHR(device_, swapchain_, nullptr);
    swapchain_ = VK_NULL_HANDLE;
    // The completion semaphores, the image list and the kept image all belong to the old swapchain
    // and its size.
    for (VkSemaphore s : complete_) vkDestroySemaphore(device_, s, nullptr);
    complete_.clear();
    images_.clear();
    destroy_kept_image();
    // Failing here leaves the renderer without a swapchain; init returns the error, and new_frame
    // keeps it for render to report.
    if (r != VK_SUCCESS) return fail(vk_text("vkCreateSwapchainKHR", r));
    swapchain_ = created;
    extent_ = extent;

    uint32_t image_count = 0;
    vkGetSwapchainImagesKHR(device_, swapchain_, &image_count, nullptr);
    images_.resize(image_count);
    vkGetSwapchainImagesKHR(device_, swapchain_, &image_count, images_.data());
    // One "drawn" semaphore per window image: the present that waits on it is over once the image comes back.
    VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    // One semaphore per image, so complete_ always has exactly as many entries as images_.
    for (uint32_t i = 0; i < image_count; ++i) {
      VkSemaphore s = VK_NULL_HANDLE;
      if (VkResult sr = vkCreateSemaphore(device_, &semaphore, nullptr, &s); sr != VK_SUCCESS)
        return fail(vk_text("vkCreateSemaphore", sr));
      complete_.push_back(s);
    }

    VkImageCreateInfo image{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = surface_format_.format;
    image.extent = {extent.width, extent.height, 1};
    image.mipLevels = 1;
    image.arrayLayers = 1;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    // A colour attachment for the render pass and a transfer source for the copy into the window's
    // image.
    image.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    image.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Starts UNDEFINED; render's first frame moves it to TRANSFER_SRC_OPTIMAL, because
    // image_valid_ was cleared above.
    image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (r = vkCreateImage(device_, &image, nullptr, &kept_); r != VK_SUCCESS) {
      kept_ = VK_NULL_HANDLE;
      return fail(vk_text("vkCreateImage", r));
    }
    VkMemoryRequirements needs{};
    vkGetImageMemoryRequirements(device_, kept_, &needs);
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(physical_, &memory);
    uint32_t type = UINT32_MAX;
    // Prefers the first allowed memory type that is device-local; the next loop falls back to the
    // first type the image allows at all.
    for (uint32_t i = 0; i < memory.memoryTypeCount && type == UINT32_MAX; ++i)
      if ((needs.memoryTypeBits & (1u << i)) &&
          (memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT))
        type = i;
    for (uint32_t i = 0; i < memory.memoryTypeCount && type == UINT32_MAX; ++i)
      if (needs.memoryTypeBits & (1u << i)) type = i;
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = type;
    if (r = vkAllocateMemory(device_, &alloc, nullptr, &kept_memory_); r != VK_SUCCESS) {
      kept_memory_ = VK_NULL_HANDLE;
      return fail(vk_text("vkAllocateMemory", r));
    }
    vkBindImageMemory(device_, kept_, kept_memory_, 0);
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = kept_;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = surface_format_.format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (r = vkCreateImageView(device_, &view, nullptr, &kept_view_); r != VK_SUCCESS) {
      kept_view_ = VK_NULL_HANDLE;
      return fail(vk_text("vkCreateImageView", r));
    }
    // Ties the kept image's view to the render pass, at the swapchain's extent.
    VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fb.renderPass = render_pass_;
    fb.attachmentCount = 1;
    fb.pAttachments = &kept_view_;
    fb.width = extent.width;
    fb.height = extent.height;
    fb.layers = 1;
    if (r = vkCreateFramebuffer(device_, &fb, nullptr, &framebuffer_); r != VK_SUCCESS) {
      framebuffer_ = VK_NULL_HANDLE;
      return fail(vk_text("vkCreateFramebuffer", r));
    }
    return {};
  }

  SDL_Window* window_ = nullptr;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  uint32_t queue_family_ = 0;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  VkSurfaceFormatKHR surface_format_{};
  VkRenderPass render_pass_ = VK_NULL_HANDLE;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  VkSemaphore acquired_ = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  VkExtent2D extent_{};
  std::vector<VkImage> images_;
  // The semaphores the presents wait on, indexed like images_.
  std::vector<VkSemaphore> complete_;
  // The image every frame is drawn into; it keeps the last frame between frames.
  VkImage kept_ = VK_NULL_HANDLE;
  VkDeviceMemory kept_memory_ = VK_NULL_HANDLE;
  VkImageView kept_view_ = VK_NULL_HANDLE;
  VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
  // True once a submitted frame has drawn into the current kept image.
  bool image_valid_ = false;
  bool sdl_backend_ = false;
  bool vulkan_backend_ = false;
  // The swapchain must be recreated before drawing; set by out-of-date or suboptimal results and
  // by a zero-sized surface.
  bool rebuild_ = false;
  // The first rebuild failure from new_frame, returned by the next render.
  std::string rebuild_error_;
};

}  // namespace

// Nothing is created until init is called.
std::unique_ptr<Renderer> make_vulkan_renderer() { return std::make_unique<VulkanRenderer>(); }

}  // namespace brenlow
